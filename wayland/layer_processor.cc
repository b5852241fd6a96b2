// Turns the composer's layers for one window into Wayland sub-surfaces of the window's surface.
// Overlay layers import their dmabuf buffers through linux-dmabuf, and background layers get
// solid-colour buffers from the surface augmenter. Each layer is shown on the sub-surface found at
// its position among the frame's shown layers. processDone keeps the sub-surfaces used in the
// frame, destroys the rest, commits the parent and flushes. The processor's lock guards
// sub-surfaces and buffer states against the buffer release handler on the display thread, and a
// registry of live processors lets that handler skip processors already destroyed.
#define LOG_TAG "kel_layer_processor"

#include "layer_processor.h"

#include <drm_fourcc.h>
#include <fcntl.h>
#include <log/log.h>
#include <peloos/DrmHelper.h>
#include <sys/stat.h>
#include <wayland-client.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>

#include "buffer_handle.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "surface-augmenter-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "wayland_window.h"

namespace peloos {
namespace {

// Processors whose buffers' release events may still be handled. A release handler runs on the
// Wayland display thread and may already hold a processor's address when the processor is
// destroyed on another thread; it only goes further if the processor is still listed, and it
// takes the processor's lock before letting go of this one, so destruction waits for it.
// Never destroyed: a processor may outlive static destruction at process exit.
struct LiveProcessors {
  // Held only long enough to look a processor up and take that processor's own lock.
  std::mutex lock;
  // Addresses of processors constructed and not yet destroyed; an address is only looked up here.
  std::set<const LayerProcessor*> set;
};
LiveProcessors& Live() {
  // Allocated on first use and never deleted, so it outlives static destruction; initialisation of
  // the function-local static is thread-safe.
  static LiveProcessors* live = new LiveProcessors;
  return *live;
}

// Wayland carries positions and sizes as 32-bit integers and a viewport's source as 24.8 fixed
// point, and a compositor ends the whole connection on a viewport size that is not positive. A
// layer whose geometry cannot be sent as it is does not get sent at all.
constexpr int64_t kMaxFixed = (int64_t{1} << 23) - 1;

// Whether the value survives the cast to int unchanged.
bool FitsInt(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// Example: kMaxFixed is 8388607, so a crop 8388608 wide is refused. The crop origin is bounded
// only from above: a negative origin passes, and createSubSurface clamps it to 0.
bool Showable(int64_t crop_x, int64_t crop_y, int64_t crop_w, int64_t crop_h, int64_t x, int64_t y,
              int64_t dst_w, int64_t dst_h) {
  return crop_w > 0 && crop_h > 0 && crop_w <= kMaxFixed && crop_h <= kMaxFixed &&
         crop_x <= kMaxFixed && crop_y <= kMaxFixed && FitsInt(crop_x) && FitsInt(crop_y) &&
         dst_w > 0 && dst_h > 0 && FitsInt(dst_w) && FitsInt(dst_h) && FitsInt(x) && FitsInt(y);
}

void LogUnshowable(const hwc_rect_t& crop, const hwc_rect_t& frame) {
  ALOGE("Skip process layer, crop [%d, %d, %d, %d] or frame [%d, %d, %d, %d] cannot be shown.",
        crop.left, crop.top, crop.right, crop.bottom, frame.left, frame.top, frame.right,
        frame.bottom);
}

}  // namespace

// The one listener shared by all processors; its user data is the processor, which the handler
// then checks against the registry.
static const wl_buffer_listener buffer_listener = {
    .release = LayerProcessor::wl_buffer_release,
};

LayerProcessor::LayerProcessor() {
  std::lock_guard<std::mutex> live(Live().lock);
  // Registered before any buffer can carry this processor as its listener data.
  Live().set.insert(this);
}

LayerProcessor::~LayerProcessor() { leaveLive(); }

// Removal first stops new handlers at lockIfLive; taking lock then waits for a handler already
// inside, and after this no handler touches the object.
void LayerProcessor::leaveLive() {
  {
    std::lock_guard<std::mutex> live(Live().lock);
    Live().set.erase(this);
  }
  std::lock_guard<std::mutex> wait_for_handler(lock);
}

// Gives an owning lock on the processor's mutex, or an empty unique_lock when the processor is not
// registered; the caller tests it through its bool conversion. The locks are always taken registry
// first, processor second.
std::unique_lock<std::mutex> LayerProcessor::lockIfLive(const LayerProcessor* processor) {
  std::unique_lock<std::mutex> live(Live().lock);
  if (!Live().set.count(processor)) return {};
  // Taken before the registry's lock goes, so destruction waits for the handler.
  std::unique_lock<std::mutex> guard(const_cast<LayerProcessor*>(processor)->lock);
  live.unlock();
  return guard;
}

const wl_buffer_listener* LayerProcessor::bufferListener() const { return &buffer_listener; }

// Works in 64 bits so that differences of extreme int coordinates cannot overflow before Showable
// checks them; x and y are relative to the window's bounds. Example: bounds at 100,50, frame
// (300,250)-(940,730) and crop (0,0)-(1280,960) give x 200, y 200, a 640x480 destination and a
// 1280x960 source that the viewport scales down.
bool LayerProcessor::overlayGeometry(const hwc_layer_1* layer, const graphics::Rect& bounds,
                                     OverlayGeometry* out) {
  const hwc_rect_t& crop = layer->sourceCropi;
  const hwc_rect_t& frame = layer->displayFrame;
  const int64_t crop_w64 = int64_t{crop.right} - crop.left;
  const int64_t crop_h64 = int64_t{crop.bottom} - crop.top;
  const int64_t x64 = int64_t{frame.left} - bounds.left, y64 = int64_t{frame.top} - bounds.top;
  const int64_t dst_w64 = int64_t{frame.right} - frame.left;
  const int64_t dst_h64 = int64_t{frame.bottom} - frame.top;
  if (!Showable(crop.left, crop.top, crop_w64, crop_h64, x64, y64, dst_w64, dst_h64)) {
    LogUnshowable(crop, frame);
    return false;
  }
  *out = {crop.left,
          crop.top,
          static_cast<int>(crop_w64),
          static_cast<int>(crop_h64),
          static_cast<int>(x64),
          static_cast<int>(y64),
          static_cast<int>(dst_w64),
          static_cast<int>(dst_h64)};
  return true;
}

void LayerProcessor::process(hwc_layer_1* layer) {
  // Only background and overlay layers are handled. Any other type is logged and skipped, and
  // layerIndex does not advance for it.
  switch (layer->compositionType) {
    case HWC_BACKGROUND:
      processBackground(layer);
      break;
    case HWC_OVERLAY:
      processOverlay(layer);
      break;
    default:
      ALOGE("Skip process layer, unsupported composition type(%d)", layer->compositionType);
      break;
  }
}

void LayerProcessor::processOverlay(hwc_layer_1* layer) {
  // Held beyond the lock: dropping the last reference to the window releases this processor.
  const std::shared_ptr<WaylandWindow> owner = window.lock();
  std::lock_guard<std::mutex> guard(lock);
  if (!owner) {
    ALOGE("Skip process layer, the layer processor has no window.");
    return;
  }
  OverlayGeometry g;
  // A layer whose geometry cannot be shown returns before layerIndex advances, so the next layer
  // looks at this layer's slot.
  if (!overlayGeometry(layer, owner->GetBounds(), &g)) return;
  bool created = false;
  const std::shared_ptr<SubSurface> subSurface =
      subSurfaceFor(layer->compositionType, g.cropX, g.cropY, g.cropWidth, g.cropHeight, g.dstWidth,
                    g.dstHeight, &created);
  if (!subSurface) return;
  // Lets a subclass act on a new sub-surface once; the default does nothing.
  if (created) subSurfaceCreated(*owner, subSurface.get());
  const std::shared_ptr<Buffer> buffer = findOrImportBuffer(subSurface.get(), layer->handle);
  if (!buffer) return;
  // The synchronization object lives to the end of this method, across show's commit; the default
  // gives none.
  const WaylandPtr<zwp_linux_surface_synchronization_v1> sync =
      beforeShow(layer, *owner, subSurface.get(), buffer.get());
  // Busy until the compositor's release event frees it: getBuffer does not hand a busy buffer out
  // again.
  buffer->state = Buffer::kBusy;
  // kUsed is what makes processDone keep this sub-surface.
  subSurface->state = SubSurface::kUsed;
  show(subSurface.get(), buffer->buffer.get(), g.x, g.y, g.dstWidth, g.dstHeight);
  hasContent = true;
  ++layerIndex;
}

void LayerProcessor::subSurfaceCreated(const WaylandWindow&, SubSurface*) {}

WaylandPtr<zwp_linux_surface_synchronization_v1> LayerProcessor::beforeShow(hwc_layer_1*,
                                                                            const WaylandWindow&,
                                                                            SubSurface*, Buffer*) {
  return nullptr;
}

// The layer is keyed, positioned and sized by its frame alone. The crop plays no part, and the
// viewport does not scale the solid buffer.
void LayerProcessor::processBackground(hwc_layer_1* layer) {
  const std::shared_ptr<WaylandWindow> owner = window.lock();
  std::lock_guard<std::mutex> guard(lock);
  if (!owner) {
    ALOGE("Skip process layer, the layer processor has no window.");
    return;
  }
  const hwc_rect_t& frame = layer->displayFrame;
  const graphics::Rect bounds = owner->GetBounds();
  const int64_t x64 = int64_t{frame.left} - bounds.left, y64 = int64_t{frame.top} - bounds.top;
  const int64_t w64 = int64_t{frame.right} - frame.left, h64 = int64_t{frame.bottom} - frame.top;
  // The frame is both the viewport's source and its destination here.
  if (!Showable(x64, y64, w64, h64, x64, y64, w64, h64)) {
    LogUnshowable(frame, frame);
    return;
  }
  const int x = static_cast<int>(x64), y = static_cast<int>(y64);
  const int w = static_cast<int>(w64), h = static_cast<int>(h64);

  const std::shared_ptr<SubSurface> subSurface =
      subSurfaceFor(layer->compositionType, x, y, w, h, w, h);
  if (!subSurface) return;
  const hwc_color_t color = layer->backgroundColor;
  const unsigned int width = static_cast<unsigned int>(w), height = static_cast<unsigned int>(h);
  // Solid buffers get no release listener and no busy state. The cached one is attached again each
  // frame while size, colour and alpha match; otherwise a new one replaces it on the sub-surface.
  std::shared_ptr<SolidColorBuffer> buffer =
      getSolidColorBuffer(subSurface.get(), width, height, color, layer->planeAlpha);
  if (!buffer) {
    buffer = createSolidColorBuffer(width, height, color, layer->planeAlpha);
    if (!buffer) return;
    subSurface->solidColor = buffer;
  }
  subSurface->state = SubSurface::kUsed;
  show(subSurface.get(), buffer->buffer.get(), x, y, w, h);
  hasContent = true;
  ++layerIndex;
}

// Reuses the sub-surface at the current layerIndex when its key matches. On a miss, getSubSurface
// has already dirtied the kept ones from that index on, and a new sub-surface is appended. One
// that lacks its surface or subsurface is logged and nothing is appended.
std::shared_ptr<SubSurface> LayerProcessor::subSurfaceFor(int type, int crop_x, int crop_y,
                                                          int crop_w, int crop_h, int dst_w,
                                                          int dst_h, bool* created) {
  if (created) *created = false;
  std::shared_ptr<SubSurface> subSurface = getSubSurface(static_cast<int>(layerIndex), type, crop_x,
                                                         crop_y, crop_w, crop_h, dst_w, dst_h);
  if (subSurface) return subSurface;
  subSurface = createSubSurface(type, crop_x, crop_y, crop_w, crop_h, dst_w, dst_h);
  if (!subSurface || !subSurface->surface || !subSurface->subsurface) {
    ALOGE("\tsurface=%p subsurface=%p", subSurface ? subSurface->surface.get() : nullptr,
          subSurface ? subSurface->subsurface.get() : nullptr);
    return nullptr;
  }
  subSurfaces.push_back(subSurface);
  if (created) *created = true;
  return subSurface;
}

// Desynchronised, so the sub-surface's commit applies its buffer at once. The position is parent
// state and takes effect with the parent's commit in processDone. The damage is in surface
// coordinates, which with a viewport means the destination size.
void LayerProcessor::show(SubSurface* subSurface, wl_buffer* buffer, int x, int y, int w, int h) {
  wl_subsurface_set_position(subSurface->subsurface.get(), x, y);
  wl_subsurface_set_desync(subSurface->subsurface.get());
  wl_surface_set_buffer_transform(subSurface->surface.get(), WL_OUTPUT_TRANSFORM_NORMAL);
  wl_surface_attach(subSurface->surface.get(), buffer, 0, 0);
  wl_surface_damage(subSurface->surface.get(), 0, 0, w, h);
  wl_surface_commit(subSurface->surface.get());
}

void LayerProcessor::processDone() {
  // A frame with no shown layer leaves every sub-surface and its state as it was.
  if (!hasContent) return;
  const std::shared_ptr<WaylandWindow> owner = window.lock();
  std::lock_guard<std::mutex> guard(lock);
  // A sub-surface used this frame goes back to kKept and has its buffers pruned. Any other one,
  // whether kept from before or dirtied by a reorder, is destroyed with its buffers and then
  // erased below.
  for (const std::shared_ptr<SubSurface>& subSurface : subSurfaces) {
    if (subSurface->state == SubSurface::kUsed) {
      subSurface->state = SubSurface::kKept;
      prune(subSurface.get());
    } else {
      subSurface->DestroySurface();
      subSurface->state = SubSurface::kDirty;
      subSurface->buffers.clear();
    }
  }
  std::erase_if(subSurfaces, [](const std::shared_ptr<SubSurface>& subSurface) {
    return subSurface->state != SubSurface::kKept;
  });
  // The parent's commit applies the sub-surfaces' new positions; the flush sends the frame's
  // requests now, rather than leaving them in the client's buffer.
  if (owner && owner->surface) wl_surface_commit(owner->surface.get());
  if (owner && owner->display) wl_display_flush(owner->display.get());
  hasContent = false;
  layerIndex = 0;
}

// Keeps at most four buffers, dropping the earliest non-busy ones first; busy buffers stay, so the
// list can remain above four while the compositor holds them. Example: six buffers with the first
// two busy lose the third and the fourth.
void LayerProcessor::prune(SubSurface* subSurface) {
  auto& buffers = subSurface->buffers;
  while (buffers.size() > 4) {
    auto idle = std::find_if(buffers.begin(), buffers.end(), [](const std::shared_ptr<Buffer>& b) {
      return b->state != Buffer::kBusy;
    });
    if (idle == buffers.end()) break;
    buffers.erase(idle);
  }
}

void LayerProcessor::release() {
  std::lock_guard<std::mutex> guard(lock);
  // The sub-surfaces leave the compositor before their buffers do.
  for (const std::shared_ptr<SubSurface>& subSurface : subSurfaces) subSurface->DestroySurface();
  for (const std::shared_ptr<SubSurface>& subSurface : subSurfaces) subSurface->buffers.clear();
  subSurfaces.clear();
  // From here on processOverlay and processBackground find no window; they log and return.
  window.reset();
}

// A hit needs the slot at index to be kept and its type and crop to match. A changed destination
// size only updates the viewport, so a resized layer keeps its sub-surface and buffers. On a miss,
// every kept sub-surface from index on is marked dirty, which processDone then destroys.
std::shared_ptr<SubSurface> LayerProcessor::getSubSurface(int index, int type, int crop_x,
                                                          int crop_y, int crop_w, int crop_h,
                                                          int dst_w, int dst_h) {
  const int count = static_cast<int>(subSurfaces.size());
  if (index >= 0 && index < count) {
    const std::shared_ptr<SubSurface>& subSurface = subSurfaces[index];
    if (subSurface->state == SubSurface::kKept &&
        subSurface->HasKey(type, crop_x, crop_y, crop_w, crop_h)) {
      if (subSurface->dstWidth != dst_w || subSurface->dstHeight != dst_h) {
        subSurface->dstWidth = dst_w;
        subSurface->dstHeight = dst_h;
        if (subSurface->viewport)
          wp_viewport_set_destination(subSurface->viewport.get(), dst_w, dst_h);
      }
      return subSurface;
    }
  }
  const std::shared_ptr<WaylandWindow> owner = window.lock();
  // A negative index dirties from the start.
  for (int i = std::max(index, 0); i < count; ++i) {
    // One warning per sub-surface: those dirtied at an earlier position stay as they are.
    if (subSurfaces[i]->state != SubSurface::kKept) continue;
    subSurfaces[i]->state = SubSurface::kDirty;
    ALOGW("[%s.%d]\tLayer order changed, force set sub_surface index(%d) dirty.",
          owner ? owner->GetName().c_str() : "", owner ? owner->taskId : -1, i);
  }
  return nullptr;
}

std::shared_ptr<SubSurface> LayerProcessor::createSubSurface(int type, int crop_x, int crop_y,
                                                             int crop_w, int crop_h, int dst_w,
                                                             int dst_h) {
  auto subSurface = std::make_shared<SubSurface>();
  // Starts kept so that getSubSurface can match it in later frames.
  subSurface->state = SubSurface::kKept;
  subSurface->type = type;
  // Clamped so the viewport source never starts at a negative offset; with crop_x -5 the source
  // starts at 0 with width still crop_w.
  subSurface->cropX = std::max(crop_x, 0);
  subSurface->cropY = std::max(crop_y, 0);
  subSurface->cropWidth = crop_w;
  subSurface->cropHeight = crop_h;
  subSurface->dstWidth = dst_w;
  subSurface->dstHeight = dst_h;

  const std::shared_ptr<WaylandWindow> owner = window.lock();
  Globals* globals = owner ? owner->globals.get() : nullptr;
  // Without a window the sub-surface has no surface, and subSurfaceFor refuses it.
  if (!globals) return subSurface;
  // A compositor that lacks one of the globals gets no request on it; the caller sees what is
  // missing.
  if (globals->compositor) {
    subSurface->surface.reset(wl_compositor_create_surface(globals->compositor.get()));
  }
  // A new sub-surface is placed on top of its siblings, so creating them in layer order stacks
  // later layers above earlier ones.
  if (subSurface->surface && globals->subcompositor && owner->surface) {
    subSurface->subsurface.reset(wl_subcompositor_get_subsurface(
        globals->subcompositor.get(), subSurface->surface.get(), owner->surface.get()));
  }
  if (subSurface->surface && globals->viewporter) {
    subSurface->viewport.reset(
        wp_viewporter_get_viewport(globals->viewporter.get(), subSurface->surface.get()));
    // Sent as 24.8 fixed point, which is why Showable bounds the crop at kMaxFixed.
    wp_viewport_set_source(subSurface->viewport.get(), wl_fixed_from_int(subSurface->cropX),
                           wl_fixed_from_int(subSurface->cropY), wl_fixed_from_int(crop_w),
                           wl_fixed_from_int(crop_h));
    wp_viewport_set_destination(subSurface->viewport.get(), dst_w, dst_h);
  }
  return subSurface;
}

std::shared_ptr<Buffer> LayerProcessor::findOrImportBuffer(SubSurface* subSurface,
                                                           buffer_handle_t handle) {
  BufferHandleInfo info;
  // A handle that cannot be read gives no buffer, and the layer is skipped.
  if (!ReadBufferHandle(handle, &info)) return nullptr;
  if (std::shared_ptr<Buffer> cached =
          getBuffer(subSurface, info.id, info.planes, info.fds.data(), info.width, info.height)) {
    return cached;
  }
  std::shared_ptr<Buffer> buffer =
      createBuffer(info.id, info.planes, info.fds.data(), info.width, info.height, info.format,
                   info.offsets.data(), info.strides.data(), info.modifier);
  if (!buffer || !buffer->buffer) return nullptr;
  // This processor is the listener's data, so the handler reaches it only through the live
  // registry.
  wl_buffer_add_listener(buffer->buffer.get(), bufferListener(), this);
  subSurface->buffers.push_back(buffer);
  return buffer;
}

// Any other buffer of the same id that cannot be taken now is marked stale, so its release erases
// it instead of freeing it. Example: two buffers of id 7, the first busy and the second free with
// the same size: the first becomes stale and the second is returned.
std::shared_ptr<Buffer> LayerProcessor::getBuffer(SubSurface* subSurface, unsigned int id,
                                                  unsigned int, int const*, unsigned int width,
                                                  unsigned int height) {
  for (const std::shared_ptr<Buffer>& buffer : subSurface->buffers) {
    if (buffer->id != id) continue;
    // A busy buffer is never attached twice: the layer gets a second wl_buffer instead.
    if (buffer->state == Buffer::kFree && buffer->Matches(id, width, height)) return buffer;
    buffer->state = Buffer::kStale;
  }
  return nullptr;
}

namespace {

// The planes a format is imported with, and the rows of each.
unsigned int FormatPlanes(unsigned int format) {
  // NV12 has two planes and YVU420 three; every other format is imported as one plane.
  switch (format) {
    case DRM_FORMAT_NV12:
      return 2;
    case DRM_FORMAT_YVU420:
      return 3;
    default:
      return 1;
  }
}

uint64_t PlaneRows(unsigned int format, unsigned int plane, unsigned int height) {
  // The chroma planes of multi-plane formats have half the rows, rounded up: a height of 1081
  // gives 1081 rows for plane 0 and 541 for the others.
  return plane > 0 && FormatPlanes(format) > 1 ? (uint64_t{height} + 1) / 2 : height;
}

// A size the compositor accepts, the format's number of planes, and each plane inside its
// descriptor's memory where that size can be known.
bool BufferFitsItsPlanes(unsigned int id, unsigned int planes, int const* fds, unsigned int width,
                         unsigned int height, unsigned int format, unsigned int const* offsets,
                         unsigned int const* strides) {
  // The upper bound matches the int32 size that create_immed takes.
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) {
    ALOGE("invalid size %ux%u of buffer %u", width, height, id);
    return false;
  }
  if (planes != FormatPlanes(format)) {
    ALOGE("buffer %u: %u planes for a format of %u", id, planes, FormatPlanes(format));
    return false;
  }
  for (unsigned int i = 0; i < planes; ++i) {
    struct stat st;
    // Only a regular file (a memfd) tells its size; an empty one holds no plane at all.
    if (fstat(fds[i], &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Worked in 64 bits so that offset plus stride times rows cannot wrap. Example: stride 7680
    // over 1080 rows from offset 0 ends at 8294400, inside an 8388608-byte memfd.
    const uint64_t end = uint64_t{offsets[i]} + uint64_t{strides[i]} * PlaneRows(format, i, height);
    // An offset at the very end is refused as well, whatever the plane's size.
    if (offsets[i] >= size || end > size) {
      ALOGE("buffer %u: plane %u (offset %u, stride %u) lies outside its %llu bytes", id, i,
            offsets[i], strides[i], static_cast<unsigned long long>(size));
      return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<Buffer> LayerProcessor::createBuffer(unsigned int id, unsigned int planes,
                                                     int const* fds, unsigned int width,
                                                     unsigned int height, unsigned int format,
                                                     unsigned int const* offsets,
                                                     unsigned int const* strides,
                                                     unsigned long long modifier) {
  // The checks that need no window come first; the dmabuf global is looked up last.
  if (!DrmHelper::is_drm_format_supported(format)) {
    ALOGE("unsupported format: %s", DrmHelper::convert_drm_format_to_string(format).c_str());
    return nullptr;
  }
  if (!DrmHelper::is_modifier_supported(modifier)) {
    ALOGE("unsupported modifier: %llu", modifier);
    return nullptr;
  }
  if (planes > Buffer::kMaxPlanes) {
    ALOGE("unsupported plane count: %u", planes);
    return nullptr;
  }
  // Sending a descriptor that is not open would end the process inside the Wayland library.
  for (unsigned int i = 0; i < planes; ++i) {
    // F_GETFD fails on a descriptor that is not open.
    if (fcntl(fds[i], F_GETFD) < 0) {
      ALOGE("invalid descriptor %d of plane %u", fds[i], i);
      return nullptr;
    }
  }
  // What the compositor would refuse with a protocol error, which ends the whole connection.
  if (!BufferFitsItsPlanes(id, planes, fds, width, height, format, offsets, strides)) {
    return nullptr;
  }
  const std::shared_ptr<WaylandWindow> owner = window.lock();
  zwp_linux_dmabuf_v1* dmabuf =
      owner && owner->globals ? owner->globals->linuxDmabuf.get() : nullptr;
  if (!dmabuf) {
    ALOGE("no zwp_linux_dmabuf_v1 to import buffer %u", id);
    return nullptr;
  }

  auto buffer = std::make_shared<Buffer>();
  buffer->state = Buffer::kFree;
  buffer->id = id;
  buffer->width = width;
  buffer->height = height;
  buffer->planes = planes;
  buffer->format = format;
  buffer->releasePoint = 0;
  // create_immed makes the wl_buffer without a round trip to the compositor.
  WaylandPtr<zwp_linux_buffer_params_v1> params(zwp_linux_dmabuf_v1_create_params(dmabuf));
  for (unsigned int i = 0; i < planes; ++i) {
    // The protocol takes the 64-bit modifier as its high and low 32 bits.
    zwp_linux_buffer_params_v1_add(params.get(), fds[i], i, offsets[i], strides[i],
                                   static_cast<uint32_t>(modifier >> 32),
                                   static_cast<uint32_t>(modifier & 0xffffffff));
    buffer->fds[i] = fds[i];
  }
  buffer->buffer.reset(zwp_linux_buffer_params_v1_create_immed(
      params.get(), static_cast<int32_t>(width), static_cast<int32_t>(height), format, 0));
  return buffer;
}

std::shared_ptr<SolidColorBuffer> LayerProcessor::getSolidColorBuffer(SubSurface* subSurface,
                                                                      unsigned int width,
                                                                      unsigned int height,
                                                                      hwc_color const& color,
                                                                      unsigned char alpha) {
  // A mismatched cached buffer is dropped here, so the caller creates and stores a new one.
  if (!subSurface->solidColor) return nullptr;
  if (subSurface->solidColor->Matches(width, height, color, alpha)) return subSurface->solidColor;
  subSurface->solidColor.reset();
  return nullptr;
}

std::shared_ptr<SolidColorBuffer> LayerProcessor::createSolidColorBuffer(unsigned int width,
                                                                         unsigned int height,
                                                                         hwc_color const& color,
                                                                         unsigned char alpha) {
  const std::shared_ptr<WaylandWindow> owner = window.lock();
  surface_augmenter* augmenter =
      owner && owner->globals ? owner->globals->surfaceAugmenter.get() : nullptr;
  if (!augmenter) {
    ALOGE("no surface_augmenter for a solid colour buffer");
    return nullptr;
  }
  auto buffer = std::make_shared<SolidColorBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->color = color;
  buffer->alpha = alpha;
  // The plane alpha, not the colour's own alpha byte, is the colour's alpha.
  float rgba[4] = {static_cast<float>(color.r / 255.0), static_cast<float>(color.g / 255.0),
                   static_cast<float>(color.b / 255.0), static_cast<float>(alpha / 255.0)};
  // The array points at the local rgba, which the request marshals during the call.
  wl_array array = {.size = sizeof(rgba), .alloc = sizeof(rgba), .data = rgba};
  buffer->buffer.reset(surface_augmenter_create_solid_color_buffer(
      augmenter, &array, static_cast<int32_t>(width), static_cast<int32_t>(height)));
  if (!buffer->buffer) return nullptr;
  return buffer;
}

void LayerProcessor::wl_buffer_release(void* data, wl_buffer* released) {
  bufferReleased(data, released, LOG_TAG);
}

// Runs on the display thread. A stale buffer is erased now that the compositor is done with it;
// any other becomes free for getBuffer to hand out again. A release for a buffer no longer listed
// is only logged.
void LayerProcessor::bufferReleased(void* data, wl_buffer* released, const char* tag) {
  auto* self = static_cast<LayerProcessor*>(data);
  // Declared first so that it goes last: it may be the window's last reference.
  std::shared_ptr<WaylandWindow> owner;
  const std::unique_lock<std::mutex> guard = lockIfLive(self);
  // A processor that is destroyed, or on its way to being destroyed, gets no further handling.
  if (!guard) return;
  for (const std::shared_ptr<SubSurface>& subSurface : self->subSurfaces) {
    auto& buffers = subSurface->buffers;
    auto match =
        std::find_if(buffers.begin(), buffers.end(),
                     [&](const std::shared_ptr<Buffer>& b) { return b->buffer.get() == released; });
    if (match == buffers.end()) continue;
    if ((*match)->state == Buffer::kStale) {
      buffers.erase(match);
    } else {
      (*match)->state = Buffer::kFree;
    }
    return;
  }
  // The window is locked here only for the log's name and task id.
  owner = self->window.lock();
  __android_log_print(ANDROID_LOG_WARN, tag, "[%s.%d] wl_buffer_release buffer(%p), but not find.",
                      owner ? owner->GetName().c_str() : "", owner ? owner->taskId : -1, released);
}

}  // namespace peloos
