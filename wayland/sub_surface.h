#pragma once

// One shown layer of a window: a wl_surface placed under the window's parent surface as a
// desynchronised sub-surface, with a viewport for the layer's crop and size and the buffers
// cached for it.

#include <stdint.h>

#include <memory>
#include <vector>

#include "buffer.h"
#include "unique_timeline.h"
#include "wayland_deleter.h"

namespace peloos {

struct SubSurface {
  enum State : uint32_t {
    kKept = 1,   // alive from an earlier frame
    kDirty = 2,  // dropped at the end of the frame
    kUsed = 3,   // shown in the current frame
  };

  // Whether the layer's composition type and crop (as the layer gives them, not clamped) are
  // this record's key.
  bool HasKey(int32_t type, int32_t crop_x, int32_t crop_y, int32_t crop_w, int32_t crop_h) const;
  // Sends the sub-surface's and then the surface's destroy request; the record keeps the rest.
  void DestroySurface();

  WaylandPtr<wl_surface> surface;
  WaylandPtr<wl_subsurface> subsurface;
  uint32_t state = kKept;
  // The key: composition type and crop, crop x and y clamped to 0 or more.
  int32_t type = 0;
  int32_t cropX = 0;
  int32_t cropY = 0;
  int32_t cropWidth = 0;
  int32_t cropHeight = 0;
  int32_t dstWidth = 0;
  int32_t dstHeight = 0;
  WaylandPtr<wp_viewport> viewport;
  std::unique_ptr<UniqueTimeline> timeline;      // only the software-sync processor makes one
  std::vector<std::shared_ptr<Buffer>> buffers;  // oldest first
  std::shared_ptr<SolidColorBuffer> solidColor;
};

}  // namespace peloos
