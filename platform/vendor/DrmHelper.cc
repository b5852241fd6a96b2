/*
 * Answers three questions about DRM buffer formats: whether a fourcc may be imported, whether a
 * modifier may be imported, and what name to log for a format. The format lookups scan one table
 * and match the fourcc exactly. A code listed with supported false is refused just like a code
 * missing from the table, and the two differ only in the name that gets printed.
 */
#include <drm_fourcc.h>
#include <peloos/DrmHelper.h>

#include <cctype>
#include <cstdio>

namespace peloos {
namespace {

struct Format {
  unsigned int fourcc;
  const char* name;
  bool supported;
};

// The formats Android's gralloc hands out on this device, and the ones the compositor may
// announce that are worth naming in logs.
constexpr Format kFormats[] = {
    {DRM_FORMAT_ARGB8888, "DRM_FORMAT_ARGB8888", true},
    {DRM_FORMAT_XRGB8888, "DRM_FORMAT_XRGB8888", true},
    {DRM_FORMAT_ABGR8888, "DRM_FORMAT_ABGR8888", true},
    {DRM_FORMAT_XBGR8888, "DRM_FORMAT_XBGR8888", true},
    {DRM_FORMAT_RGB565, "DRM_FORMAT_RGB565", true},
    {DRM_FORMAT_NV12, "DRM_FORMAT_NV12", true},
    {DRM_FORMAT_YVU420, "DRM_FORMAT_YVU420", true},
    {DRM_FORMAT_ABGR2101010, "DRM_FORMAT_ABGR2101010", true},
    {DRM_FORMAT_ABGR16161616F, "DRM_FORMAT_ABGR16161616F", true},
    {DRM_FORMAT_RGB888, "DRM_FORMAT_RGB888", false},
    {DRM_FORMAT_BGR888, "DRM_FORMAT_BGR888", false},
    {DRM_FORMAT_ARGB2101010, "DRM_FORMAT_ARGB2101010", false},
    {DRM_FORMAT_XRGB2101010, "DRM_FORMAT_XRGB2101010", false},
    {DRM_FORMAT_YUYV, "DRM_FORMAT_YUYV", false},
    {DRM_FORMAT_P010, "DRM_FORMAT_P010", false},
};

}  // namespace

bool DrmHelper::is_drm_format_supported(unsigned int fourcc) {
  for (const Format& f : kFormats) {
    if (f.fourcc == fourcc) return f.supported;
  }
  return false;
}

bool DrmHelper::is_modifier_supported(unsigned long long modifier) {
  // Linear and the Intel tilings the host GPU scans out.
  return modifier == DRM_FORMAT_MOD_LINEAR || modifier == I915_FORMAT_MOD_X_TILED ||
         modifier == I915_FORMAT_MOD_Y_TILED || modifier == I915_FORMAT_MOD_Yf_TILED;
}

std::string DrmHelper::convert_drm_format_to_string(unsigned int fourcc) {
  for (const Format& f : kFormats) {
    if (f.fourcc == fourcc) return f.name;
  }
  // An unknown code is spelled out byte by byte, lowest byte first, the way fourcc_code packs it,
  // so fourcc_code('Q','Z','4','2') gives "QZ42". A single unprintable byte, such as the 0x01 of
  // code 0x00000001, makes the whole code print as "0x00000001" instead.
  char text[5];
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    if (!isprint(static_cast<unsigned char>(c))) {
      char hex[16];
      snprintf(hex, sizeof(hex), "0x%08x", fourcc);
      return hex;
    }
    text[i] = c;
  }
  text[4] = '\0';
  return text;
}

}  // namespace peloos
