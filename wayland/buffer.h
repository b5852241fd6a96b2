#pragma once

// The two kinds of Wayland buffers a layer is shown with, cached per sub-surface: an Android
// graphic buffer imported from its dmabuf planes, and a solid colour made by the compositor.

#include <hardware/hwcomposer.h>
#include <stdint.h>

#include <array>

#include "wayland_deleter.h"

namespace peloos {

struct Buffer {
  enum State : uint32_t {
    kFree = 1,   // the compositor does not hold it; it may be attached
    kStale = 2,  // never attached again; dropped once the compositor releases it
    kBusy = 3,   // attached and committed, not released yet
  };
  static constexpr unsigned int kMaxPlanes = 4;

  bool Matches(uint32_t id, uint32_t width, uint32_t height) const;

  WaylandPtr<wl_buffer> buffer;
  uint32_t state = kFree;
  uint32_t id = 0;  // the graphic buffer's id: the cache key
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planes = 0;
  std::array<int, kMaxPlanes> fds = {-1, -1, -1, -1};  // borrowed from the handle, never closed
  uint32_t format = 0;                                 // DRM fourcc, after the fix-up
  uint32_t releasePoint = 0;  // sync timeline point signalled on release; 0 when none
};

struct SolidColorBuffer {
  // Whether this buffer shows exactly this colour, alpha and size.
  bool Matches(uint32_t width, uint32_t height, const hwc_color_t& color, uint8_t alpha) const;

  WaylandPtr<wl_buffer> buffer;
  uint32_t width = 0;
  uint32_t height = 0;
  hwc_color_t color = {0, 0, 0, 0};  // the layer's colour bytes
  uint8_t alpha = 0;                 // the layer's plane alpha
};

}  // namespace peloos
