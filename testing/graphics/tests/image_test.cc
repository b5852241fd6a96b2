/*
 * Tests the PNG round trip and the mismatch report of ImagesEqual, each in a fresh directory made
 * by mkdtemp. TearDown unsets KEL_TEST_OUTPUT_DIR so later tests do not write into the removed
 * directory, and it deletes the files these tests may leave.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "image.h"
#include "image_compare.h"

namespace kel::testing {
namespace {

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel-image-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unsetenv("KEL_TEST_OUTPUT_DIR");
    // Only these names are removed; rmdir fails, and leaves the directory behind, if anything else
    // was written.
    for (const char* f : {"a.png", "m.actual.png", "m.expected.png", "m.diff.png"}) {
      unlink((dir_ + "/" + f).c_str());
    }
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ImageTest, PngKeepsEveryChannelOfEveryPixel) {
  Image image(3, 2);
  image.Set(0, 0, {1, 2, 3, 4});
  image.Set(2, 1, {250, 128, 0, 255});
  // Overwrites column 1 in both rows; the alpha of 6 checks that a partly transparent pixel comes
  // back unchanged.
  image.FillRect(1, 0, 1, 2, {9, 8, 7, 6});
  ASSERT_TRUE(WritePng(image, dir_ + "/a.png"));
  std::optional<Image> back = ReadPng(dir_ + "/a.png");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, image);
  EXPECT_FALSE(ReadPng(dir_ + "/missing.png"));
  EXPECT_FALSE(WritePng(image, dir_ + "/no/such/dir.png"));
}

TEST_F(ImageTest, AMismatchLeavesTheRenderTheExpectationAndTheirDifference) {
  setenv("KEL_TEST_OUTPUT_DIR", dir_.c_str(), 1);
  Image expected(4, 4, {0, 0, 255, 255});
  Image actual = expected;
  EXPECT_TRUE(ImagesEqual(actual, expected, "m"));
  // A match writes no pictures at all.
  EXPECT_NE(access((dir_ + "/m.diff.png").c_str(), F_OK), 0);

  actual.Set(2, 1, {0, 255, 0, 255});
  ::testing::AssertionResult result = ImagesEqual(actual, expected, "m");
  ASSERT_FALSE(result);
  const std::string message = result.message();
  EXPECT_NE(message.find("1 pixels differ; the first at (2, 1)"), std::string::npos) << message;
  EXPECT_NE(message.find(dir_ + "/m.diff.png"), std::string::npos) << message;
  EXPECT_EQ(ReadPng(dir_ + "/m.actual.png"), actual);
  EXPECT_EQ(ReadPng(dir_ + "/m.expected.png"), expected);
  std::optional<Image> diff = ReadPng(dir_ + "/m.diff.png");
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->At(2, 1), (Rgba{255, 0, 0, 255}));
  // (0,0) matches, so it shows the dim grey rather than red.
  EXPECT_NE(diff->At(0, 0), (Rgba{255, 0, 0, 255}));

  // A size mismatch fails without any pixel scan.
  EXPECT_FALSE(ImagesEqual(Image(4, 3), expected, "m"));
}

}  // namespace
}  // namespace kel::testing
