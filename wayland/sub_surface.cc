/*
 * Matches a sub-surface record against a layer's key and drops its Wayland objects.
 */
#include "sub_surface.h"

namespace peloos {

bool SubSurface::HasKey(int32_t other_type, int32_t crop_x, int32_t crop_y, int32_t crop_w,
                        int32_t crop_h) const {
  // dstWidth and dstHeight are not compared, so a layer whose destination size alone changed still
  // matches.
  return type == other_type && cropX == crop_x && cropY == crop_y && cropWidth == crop_w &&
         cropHeight == crop_h;
}

void SubSurface::DestroySurface() {
  subsurface.reset();
  surface.reset();
}

}  // namespace peloos
