/*
 * Validates the parameters of a linux-dmabuf buffer before it is created. The checks run in a
 * fixed order: complete planes 0..n-1, an announced format, the plane count for formats the
 * renderer draws, a positive size, then each plane's extent within its file. The first failure is
 * returned, so that order decides which error a client sees when several apply.
 */
#include "dmabuf_params.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "linux-dmabuf-unstable-v1-server-protocol.h"
#include "scene_render.h"

namespace kel::testing {

std::optional<DmabufError> CheckDmabufParams(const std::vector<DmabufPlane>& planes, int32_t width,
                                             int32_t height, uint32_t format,
                                             const std::vector<uint32_t>& formats) {
  uint32_t present = 0;
  // Builds a bitmask of plane indices. Planes 0 and 1 give 0b11, which equals (1<<2)-1 = 3 and
  // passes. Planes 0 and 2 give 0b101, which does not equal 3. Two planes both at index 0 give 1,
  // which also does not equal 3, so duplicates count as missing.
  for (const DmabufPlane& p : planes) present |= 1u << p.index;
  // Planes 0..n-1, none missing; indices were checked when the planes were added.
  if (planes.empty() || present != (1u << planes.size()) - 1) {
    return DmabufError{ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INCOMPLETE, "missing planes"};
  }
  if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
    return DmabufError{ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INVALID_FORMAT,
                       "format not announced: 0x" + [&] {
                         // Eight hex digits plus the terminating NUL. For example, format 0x1 is
                         // written as 00000001.
                         char hex[9];
                         snprintf(hex, sizeof(hex), "%08x", format);
                         return std::string(hex);
                       }()};
  }
  // The plane count is only checked for formats CanRenderFormat accepts; other announced formats
  // pass with any count.
  if (CanRenderFormat(format) && static_cast<int>(planes.size()) != PlaneCount(format)) {
    return DmabufError{ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INCOMPLETE,
                       "wrong number of planes for the format"};
  }
  if (width < 1 || height < 1) {
    return DmabufError{ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INVALID_DIMENSIONS, "invalid size"};
  }
  for (const DmabufPlane& p : planes) {
    struct stat st;
    // Descriptors that fstat cannot read, or that are not regular files, skip the bounds check.
    if (fstat(p.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;  // size unknown
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The arithmetic is done in 64 bits, so offset plus stride times rows cannot overflow. For
    // example, offset 0, stride 4096 and 1080 rows need at least 4423680 bytes.
    const uint64_t end = uint64_t{p.offset} + uint64_t{p.stride} * static_cast<uint64_t>(PlaneRows(
                                                                       format, p.index, height));
    // The offset test refuses a plane that starts at or past the end of the file, even when its
    // rows span no bytes.
    if (p.offset >= size || end > size) {
      return DmabufError{ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_OUT_OF_BOUNDS,
                         "plane " + std::to_string(p.index) + " lies outside its buffer"};
    }
  }
  return std::nullopt;
}

}  // namespace kel::testing
