/*
 * Checks the DRM helper against a table of cases: supported formats, a listed but refused format,
 * an unlisted printable fourcc and an unprintable code, each checked for both its support answer
 * and its printed name. A second test checks modifiers that are accepted and refused.
 */
#include <drm_fourcc.h>
#include <gtest/gtest.h>
#include <peloos/DrmHelper.h>

namespace peloos {
namespace {

TEST(DrmHelperTest, FormatsAndNames) {
  struct Case {
    unsigned int fourcc;
    bool supported;
    const char* name;
  };
  const Case cases[] = {
      {DRM_FORMAT_XRGB8888, true, "DRM_FORMAT_XRGB8888"},
      {DRM_FORMAT_ABGR8888, true, "DRM_FORMAT_ABGR8888"},
      {DRM_FORMAT_NV12, true, "DRM_FORMAT_NV12"},
      {DRM_FORMAT_YUYV, false, "DRM_FORMAT_YUYV"},
      {fourcc_code('Q', 'Z', '4', '2'), false, "QZ42"},
      {0x00000001, false, "0x00000001"},
  };
  for (const Case& c : cases) {
    // The expected name is also the failure message, so a failing case can be told apart.
    EXPECT_EQ(DrmHelper::is_drm_format_supported(c.fourcc), c.supported) << c.name;
    EXPECT_EQ(DrmHelper::convert_drm_format_to_string(c.fourcc), c.name);
  }
}

TEST(DrmHelperTest, Modifiers) {
  EXPECT_TRUE(DrmHelper::is_modifier_supported(DRM_FORMAT_MOD_LINEAR));
  EXPECT_TRUE(DrmHelper::is_modifier_supported(I915_FORMAT_MOD_Y_TILED));
  EXPECT_FALSE(DrmHelper::is_modifier_supported(DRM_FORMAT_MOD_INVALID));
  EXPECT_FALSE(DrmHelper::is_modifier_supported(0x0200000000000001ull));
}

}  // namespace
}  // namespace peloos
