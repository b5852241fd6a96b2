/*
 * Cache-key comparisons for the two buffer kinds: an imported buffer matches on id and size, a
 * solid colour on size, each colour byte and the plane alpha.
 */
#include "buffer.h"

namespace peloos {

bool Buffer::Matches(uint32_t other_id, uint32_t other_width, uint32_t other_height) const {
  return id == other_id && width == other_width && height == other_height;
}

bool SolidColorBuffer::Matches(uint32_t other_width, uint32_t other_height,
                               const hwc_color_t& other_color, uint8_t other_alpha) const {
  return width == other_width && height == other_height && color.r == other_color.r &&
         color.g == other_color.g && color.b == other_color.b && color.a == other_color.a &&
         alpha == other_alpha;
}

}  // namespace peloos
