// Buffers: dmabuf parameters checked as a linux-dmabuf compositor checks them, shm pools and
// their buffers, solid-colour buffers of the surface augmenter, releases when a commit replaces
// a buffer, and the buffers' records for the scene and the render.

#include <wayland-server-protocol.h>

#include <algorithm>
#include <cstring>

#include "compositor_impl.h"
#include "dmabuf_params.h"
#include "linux-dmabuf-unstable-v1-server-protocol.h"
#include "surface-augmenter-server-protocol.h"

namespace kel::testing {

// Handles buffer requests routed from HandleRequest: dmabuf params, solid-colour buffers, shm
// pools and their buffers. It returns false only after posting a protocol error, which stops the
// routing and skips destroying the resource; any other request passes through with true.
bool HostCompositor::Impl::HandleBufferRequest(const Call& call) {
  Obj* obj = call.obj;
  const std::string& iface = obj->iface;
  const std::string& name = call.name;
  wl_argument* args = call.args;
  wl_resource* res = call.res;

  if (iface == "zwp_linux_buffer_params_v1") {
    if (name == "add") {
      // args[0] is the descriptor, which arrives in call.fds[0]; args 1 to 5 are the plane index,
      // offset, stride and the modifier in its high and low 32-bit halves.
      const uint32_t index = args[1].u;
      if (index >= kMaxDmabufPlanes) {
        PostError(res, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_PLANE_IDX, "plane index out of bounds");
        return false;
      }
      for (const auto& p : obj->planes) {
        if (p.index == index) {
          PostError(res, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_PLANE_SET, "plane already set");
          return false;
        }
      }
      obj->planes.push_back(
          {index, args[2].u, args[3].u, (static_cast<uint64_t>(args[4].u) << 32) | args[5].u});
      // planes and plane_fds are parallel vectors; CheckDmabuf and MakeDmabuf pair them by
      // position.
      obj->plane_fds.push_back(std::move(call.fds[0]));
    } else if (name == "create_immed" || name == "create") {
      const bool immed = name == "create_immed";
      // create_immed carries the new buffer id as its first argument, so width, height and format
      // sit one place later than in create.
      const int32_t width = args[immed ? 1 : 0].i, height = args[immed ? 2 : 1].i;
      const uint32_t format = args[immed ? 3 : 2].u;
      if (!CheckDmabuf(res, obj, width, height, format)) return false;
      wl_resource* buffer =
          immed ? call.created[0]
                : CreateResource(wl_resource_get_client(res), &wl_buffer_interface, 1, 0);
      if (buffer) {
        // Moves the planes and their descriptors from the params object onto the buffer.
        MakeDmabuf(obj, ObjOf(buffer), width, height, format);
        if (!immed) zwp_linux_buffer_params_v1_send_created(res, buffer);
      }
    }
  } else if (iface == "surface_augmenter" && name == "create_solid_color_buffer") {
    Obj* buffer = ObjOf(call.created[0]);
    buffer->is_buffer = true;
    buffer->kind = BufferInfo::Kind::kSolidColor;
    wl_array* color = args[1].a;
    // The colour array must hold four floats; a shorter one leaves the buffer's colour as it was.
    if (color && color->size >= sizeof(float) * 4) {
      memcpy(buffer->color.data(), color->data, sizeof(float) * 4);
    }
    buffer->width = args[2].i;
    buffer->height = args[3].i;
  } else if (iface == "wl_shm" && name == "create_pool") {
    auto pool = std::make_shared<Pool>();
    // create_pool's descriptor is argument 1, after the new id.
    pool->fd = std::move(call.fds[1]);
    pool->size = args[2].i;
    ObjOf(call.created[0])->pool = std::move(pool);
  } else if (iface == "wl_shm_pool") {
    if (name == "create_buffer") {
      Obj* buffer = ObjOf(call.created[0]);
      buffer->is_buffer = true;
      buffer->kind = BufferInfo::Kind::kShm;
      // The pool is shared, so each buffer keeps it and its descriptor alive after the pool object
      // is destroyed, and a resize is seen by all its buffers.
      buffer->pool = obj->pool;
      buffer->planes.push_back(
          {0, static_cast<uint32_t>(args[1].i), static_cast<uint32_t>(args[4].i), 0});
      buffer->width = args[2].i;
      buffer->height = args[3].i;
      buffer->format = args[5].u;
    } else if (name == "resize" && obj->pool) {
      obj->pool->size = args[0].i;
    }
  }
  return true;
}

void HostCompositor::Impl::ForgetBufferState(Obj* obj) {
  // Clears every current or pending reference to the dying buffer, so no object keeps a pointer to
  // a destroyed resource.
  if (!obj->is_buffer) return;
  for (Obj* o : objects_) {
    if (o->buffer == obj->res) o->buffer = nullptr;
    if (o->pending_buffer == obj->res) o->pending_buffer = nullptr;
  }
}

bool HostCompositor::Impl::CheckDmabuf(wl_resource* res, Obj* params, int32_t width, int32_t height,
                                       uint32_t format) {
  // A params object may create only one buffer; it counts as used even when the checks below fail.
  if (params->params_used) {
    PostError(res, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_ALREADY_USED, "parameters already used");
    return false;
  }
  params->params_used = true;
  std::vector<DmabufPlane> planes;
  for (size_t i = 0; i < params->planes.size(); ++i) {
    const auto& p = params->planes[i];
    // Only raw descriptor numbers go to the checker; the params object keeps the descriptors.
    planes.push_back({p.index, p.offset, p.stride, params->plane_fds[i].get()});
  }
  if (auto error = CheckDmabufParams(planes, width, height, format, options_.dmabuf_formats)) {
    PostError(res, error->code, error->message.c_str());
    return false;
  }
  return true;
}

void HostCompositor::Impl::MakeDmabuf(Obj* params, Obj* buffer, int32_t width, int32_t height,
                                      uint32_t format) {
  // Planes in index order, whatever order they were added in.
  std::vector<size_t> order(params->planes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return params->planes[a].index < params->planes[b].index; });
  for (size_t i : order) {
    buffer->planes.push_back(params->planes[i]);
    buffer->plane_fds.push_back(std::move(params->plane_fds[i]));
  }
  // Leaves the params empty; params_used already prevents a second create.
  params->planes.clear();
  params->plane_fds.clear();
  buffer->is_buffer = true;
  buffer->kind = BufferInfo::Kind::kDmabuf;
  buffer->width = width;
  buffer->height = height;
  buffer->format = format;
}

void HostCompositor::Impl::BufferReplaced(wl_resource* old, wl_resource* now) {
  // A release is sent only when the option is on, the attachment really changed, and no surface
  // still shows the old buffer as current; reattaching the same buffer sends nothing.
  if (options_.release_buffers && old && old != now && !BufferInUse(old)) {
    wl_buffer_send_release(old);
  }
}

bool HostCompositor::Impl::BufferInUse(wl_resource* buffer) const {
  for (Obj* o : objects_) {
    // Only surfaces' current buffers count; pending attachments do not.
    if (o->is_surface && o->buffer == buffer) return true;
  }
  return false;
}

BufferInfo HostCompositor::Impl::BufferInfoOf(const Obj* o) const {
  BufferInfo b;
  // A copy for the scene record, holding the layout and colour but no descriptors.
  b.id = wl_resource_get_id(o->res);
  b.kind = o->kind;
  b.width = o->width;
  b.height = o->height;
  b.format = o->format;
  b.planes = o->planes;
  b.color = o->color;
  return b;
}

RenderBuffer HostCompositor::Impl::RenderBufferOf(const Obj* buffer) {
  RenderBuffer r;
  r.solid = buffer->kind == BufferInfo::Kind::kSolidColor;
  r.width = buffer->width;
  r.height = buffer->height;
  r.format = buffer->format;
  r.color = buffer->color;
  if (buffer->kind == BufferInfo::Kind::kShm) {
    // wl_shm names its two mandatory formats with codes of its own.
    if (r.format == WL_SHM_FORMAT_ARGB8888) r.format = 0x34325241;
    if (r.format == WL_SHM_FORMAT_XRGB8888) r.format = 0x34325258;
    // A buffer whose pool is gone or which has no plane gets no planes in the render record.
    if (buffer->pool && !buffer->planes.empty()) {
      r.planes.push_back(
          {buffer->pool->fd.get(), buffer->planes[0].offset, buffer->planes[0].stride, 0});
    }
  } else {
    for (size_t i = 0; i < buffer->planes.size(); ++i) {
      // The render record holds raw descriptor numbers taken from the buffer's own descriptors,
      // paired with their planes by position.
      r.planes.push_back({buffer->plane_fds[i].get(), buffer->planes[i].offset,
                          buffer->planes[i].stride, buffer->planes[i].modifier});
    }
  }
  return r;
}

}  // namespace kel::testing
