#pragma once

// The maker's DRM format helpers (libcommon-kel): which dmabuf formats and modifiers the
// platform can import, and printable format names for log messages.

#include <string>

namespace peloos {

class DrmHelper {
 public:
  // Whether buffers of this DRM fourcc format may be imported.
  static bool is_drm_format_supported(unsigned int fourcc);
  // Whether buffers with this format modifier may be imported.
  static bool is_modifier_supported(unsigned long long modifier);
  // "DRM_FORMAT_XRGB8888" for known formats, the four characters of the code ("XR24") for
  // others, and the code in hex when it is not printable.
  static std::string convert_drm_format_to_string(unsigned int fourcc);
};

}  // namespace peloos
