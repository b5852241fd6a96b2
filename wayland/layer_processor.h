#pragma once

// Shows a window's layers as Wayland sub-surfaces of its parent surface: an overlay layer with
// its graphic buffer imported as a dmabuf wl_buffer, a background layer with a solid-colour
// buffer, each cropped and scaled by a viewport. Sub-surfaces and buffers are kept from frame
// to frame while the layers keep their order, crop and buffers.

#include <hardware/hwcomposer.h>

#include <memory>

#include "buffer.h"
#include "ilayer_processor.h"
#include "rect.h"
#include "sub_surface.h"

struct wl_buffer;
struct wl_buffer_listener;

namespace peloos {

class LayerProcessor : public ILayerProcessor {
 public:
  LayerProcessor();
  // Waits for a buffer release handler of this processor that is already running.
  ~LayerProcessor() override;

  void process(hwc_layer_1* layer) override;
  void processOverlay(hwc_layer_1* layer) override;
  void processBackground(hwc_layer_1* layer) override;
  void processDone() override;
  // Destroys every sub-surface in the compositor and drops the records; the processor has no
  // window afterwards.
  void release() override;

  // The cached buffer of this graphic buffer that may be attached now, if any. Cached buffers
  // of the same id that are not free, or whose size changed, become stale.
  virtual std::shared_ptr<Buffer> getBuffer(SubSurface* subSurface, unsigned int id,
                                            unsigned int planes, int const* fds, unsigned int width,
                                            unsigned int height);
  // Imports a graphic buffer through the compositor's linux-dmabuf interface.
  virtual std::shared_ptr<Buffer> createBuffer(unsigned int id, unsigned int planes, int const* fds,
                                               unsigned int width, unsigned int height,
                                               unsigned int format, unsigned int const* offsets,
                                               unsigned int const* strides,
                                               unsigned long long modifier);
  // The sub-surface's solid-colour buffer if it shows exactly this; a different one is dropped.
  virtual std::shared_ptr<SolidColorBuffer> getSolidColorBuffer(SubSurface* subSurface,
                                                                unsigned int width,
                                                                unsigned int height,
                                                                hwc_color const& color,
                                                                unsigned char alpha);
  virtual std::shared_ptr<SolidColorBuffer> createSolidColorBuffer(unsigned int width,
                                                                   unsigned int height,
                                                                   hwc_color const& color,
                                                                   unsigned char alpha);
  // The sub-surface at this position if it has the same key and is kept from an earlier frame;
  // otherwise every kept sub-surface from this position on is dirtied and nothing is returned.
  virtual std::shared_ptr<SubSurface> getSubSurface(int index, int type, int crop_x, int crop_y,
                                                    int crop_w, int crop_h, int dst_w, int dst_h);
  virtual std::shared_ptr<SubSurface> createSubSurface(int type, int crop_x, int crop_y, int crop_w,
                                                       int crop_h, int dst_w, int dst_h);

  // wl_buffer listener; data: the processor that made the buffer.
  static void wl_buffer_release(void* data, wl_buffer* buffer);

 protected:
  // Where an overlay layer's crop is shown, relative to the window.
  struct OverlayGeometry {
    int cropX, cropY, cropWidth, cropHeight;
    int x, y, dstWidth, dstHeight;
  };
  // The overlay layer's geometry; false, after the skip line, when it cannot be sent.
  static bool overlayGeometry(const hwc_layer_1* layer, const graphics::Rect& bounds,
                              OverlayGeometry* out);
  // The layer's buffer from the sub-surface's cache, else imported and cached.
  std::shared_ptr<Buffer> findOrImportBuffer(SubSurface* subSurface, buffer_handle_t handle);
  // A sub-surface for the layer at the current position, reused or made and listed (created
  // tells which); nothing (after the error line) when its surface or sub-surface could not be
  // made.
  std::shared_ptr<SubSurface> subSurfaceFor(int type, int crop_x, int crop_y, int crop_w,
                                            int crop_h, int dst_w, int dst_h,
                                            bool* created = nullptr);
  // Hooks of the overlay path, called under the lock. A sub-surface was just made for the
  // window; the buffer is about to be shown on the sub-surface (what it returns lives until the
  // commit has been sent).
  virtual void subSurfaceCreated(const WaylandWindow& owner, SubSurface* subSurface);
  virtual WaylandPtr<zwp_linux_surface_synchronization_v1> beforeShow(hwc_layer_1* layer,
                                                                      const WaylandWindow& owner,
                                                                      SubSurface* subSurface,
                                                                      Buffer* buffer);
  // The six requests that show a sub-surface's new content.
  static void show(SubSurface* subSurface, wl_buffer* buffer, int x, int y, int w, int h);
  // The wl_buffer listener this processor's buffers get.
  virtual const wl_buffer_listener* bufferListener() const;
  // The wl_buffer release as both processors handle it; tag: the processor's log tag.
  static void bufferReleased(void* data, wl_buffer* buffer, const char* tag);

  // The lock of a processor that is still alive, for a handler that runs on the Wayland display
  // thread while the processor may be destroyed on another; empty when it is going.
  static std::unique_lock<std::mutex> lockIfLive(const LayerProcessor* processor);
  // Handlers that start from now on find the processor gone; one already running is waited for.
  void leaveLive();

 private:
  // Keeps at most four buffers, never dropping a busy one.
  static void prune(SubSurface* subSurface);
};

}  // namespace peloos
