/*
 * Checks at run time the tag and version constants, and that a layer record written byte by byte
 * at the composer's offsets reads back correctly through the struct's fields.
 */
#include <gtest/gtest.h>
#include <hardware/hardware.h>
#include <hardware/hwcomposer.h>

#include <cstring>

namespace {

TEST(HardwareHeadersTest, TagsAndVersionsHaveTheirWireValues) {
  EXPECT_EQ(HARDWARE_MODULE_TAG, 0x48574d54);  // "HWMT"
  EXPECT_EQ(HARDWARE_DEVICE_TAG, 0x48574454);  // "HWDT"
  // (1 << 24) | (1 << 16) | 1 gives 0x01010001 for major 1, minor 1, header 1.
  EXPECT_EQ(HWC_DEVICE_API_VERSION_1_1, 0x01010001);
  EXPECT_STREQ(HAL_MODULE_INFO_SYM_AS_STR, "HMI");
}

// The composer service writes the record by byte offset; the fields must read back what it wrote.
TEST(HardwareHeadersTest, LayerRecordFieldsSitWhereTheCallerWritesThem) {
  alignas(8) unsigned char raw[sizeof(hwc_layer_1_t)] = {};
  const char name[] = "KelLayer-12#com.example.app/.Main#0";
  memcpy(raw, name, sizeof(name));
  const int32_t type = HWC_OVERLAY;
  memcpy(raw + 128, &type, sizeof(type));
  const hwc_color_t color = {1, 2, 3, 4};
  // The colour goes in at handle's offset and is read back as backgroundColor, which checks that
  // the two union members overlap.
  memcpy(raw + offsetof(hwc_layer_1_t, handle), &color, sizeof(color));
  const int fences[2] = {7, 8};
  // Two adjacent ints land in acquireFenceFd and releaseFenceFd, which relies on the two fields
  // being next to each other.
  memcpy(raw + offsetof(hwc_layer_1_t, acquireFenceFd), fences, sizeof(fences));

  hwc_layer_1_t layer;
  memcpy(&layer, raw, sizeof(layer));
  EXPECT_STREQ(layer.name, name);
  EXPECT_EQ(layer.compositionType, HWC_OVERLAY);
  EXPECT_EQ(layer.backgroundColor.r, 1);
  EXPECT_EQ(layer.backgroundColor.a, 4);
  EXPECT_EQ(layer.acquireFenceFd, 7);
  EXPECT_EQ(layer.releaseFenceFd, 8);
}

}  // namespace
