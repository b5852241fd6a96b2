// What the layer processors show, as the reference compositor draws it: a desktop of three
// windows with crops, scales, YUV and solid colours, pixel by pixel; and a long run of frames
// with cycling buffers that must not gain descriptors.

#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "expected_pictures.h"
#include "image_compare.h"
#include "layer_fixture.h"

namespace peloos {
namespace {

using kel::testing::CountOpenFds;
using kel::testing::GraphicBuffer;
using kel::testing::Image;
using kel::testing::ImagesEqual;
using kel::testing::kBlack;
using kel::testing::kBlue;
using kel::testing::kGreen;
using kel::testing::kGrey;
using kel::testing::kRed;
using kel::testing::kWhite;
using kel::testing::kYuvBlue;
using kel::testing::kYuvGrey;
using kel::testing::kYuvRed;
using kel::testing::kYuvWhite;
using kel::testing::Over;
using kel::testing::Rgba;
using kel::testing::Yuv;

// A YUV buffer whose 2 x 2 blocks take the colour colour(x, y) gives for their top left.
template <typename F>
std::unique_ptr<GraphicBuffer> YuvPicture(uint32_t id, uint32_t format, int w, int h, F colour) {
  auto buffer = GraphicBuffer::Create({.id = id, .width = w, .height = h, .format = format});
  std::vector<uint8_t> y(w * h), u((w / 2) * (h / 2)), v(u.size());
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) y[j * w + i] = colour(i & ~1, j & ~1).y;
  }
  for (int j = 0; j < h / 2; ++j) {
    for (int i = 0; i < w / 2; ++i) {
      u[j * (w / 2) + i] = colour(2 * i, 2 * j).u;
      v[j * (w / 2) + i] = colour(2 * i, 2 * j).v;
    }
  }
  EXPECT_TRUE(buffer && buffer->FillYuv(y, u, v));
  return buffer;
}

using LayerRenderTest = LayerFixture;

TEST_F(LayerRenderTest, ThreeWindowsWithCropsScalesYuvAndSolidColours) {
  auto one = MakeWindow(1, "one", {10, 10, 70, 60});
  auto two = MakeWindow(2, "two", {60, 40, 140, 100});
  auto three = MakeWindow(3, "three", {100, 5, 150, 35});

  // Window one: blue ground; quadrants red, green, blue, white, their middle shown 4x; a YV12
  // picture (Android's code) red on the left, blue on the right, at its own size.
  Image quadrants(8, 8, kRed);
  quadrants.FillRect(4, 0, 4, 4, kGreen);
  quadrants.FillRect(0, 4, 4, 4, kBlue);
  quadrants.FillRect(4, 4, 4, 4, kWhite);
  auto quad = Picture(11, quadrants);
  auto yv12 = YuvPicture(12, kel::testing::kAndroidYv12, 8, 4,
                         [](int x, int) { return x < 4 ? kYuvRed : kYuvBlue; });
  // Window two: a 2 x 2 checker of white and black, ten times as large, under half-opaque red
  // whose own alpha byte says otherwise (the plane alpha counts).
  Image checker(4, 4, kWhite);
  checker.FillRect(2, 0, 2, 2, kBlack);
  checker.FillRect(0, 2, 2, 2, kBlack);
  auto board = Picture(21, checker, kel::testing::kAbgr8888);
  // Window three: NV12 (Android's code) grey over white rows, twice as large; RGB565 columns of
  // two pixels red and green, at half size; a green ground.
  auto nv12_rows = GraphicBuffer::Create(
      {.id = 31, .width = 4, .height = 2, .format = kel::testing::kAndroidNv12});
  ASSERT_TRUE(nv12_rows->FillYuv({kYuvGrey.y, kYuvGrey.y, kYuvGrey.y, kYuvGrey.y, kYuvWhite.y,
                                  kYuvWhite.y, kYuvWhite.y, kYuvWhite.y},
                                 {128, 128}, {128, 128}));
  Image stripes(8, 8, kRed);
  stripes.FillRect(2, 0, 2, 8, kGreen);
  stripes.FillRect(6, 0, 2, 8, kGreen);
  auto columns = Picture(32, stripes, kel::testing::kRgb565);

  Frame(one, {Background({0, 0, 255, 255}, 255, {10, 10, 70, 60}),
              Overlay(*quad, {2, 2, 6, 6}, {20, 20, 36, 36}),
              Overlay(*yv12, {0, 0, 8, 4}, {40, 15, 48, 19})});
  Frame(two, {Overlay(*board, {0, 0, 4, 4}, {60, 40, 100, 80}),
              Background({255, 0, 0, 0x10}, 128, {70, 50, 90, 70})});
  Frame(three, {Overlay(*nv12_rows, {0, 0, 4, 2}, {100, 5, 108, 9}),
                Overlay(*columns, {0, 0, 8, 8}, {110, 10, 114, 14}),
                Background({0, 255, 0, 255}, 255, {130, 20, 150, 35})});

  Image expected(160, 120, kBlack);
  expected.FillRect(10, 10, 60, 50, kBlue);
  expected.FillRect(20, 20, 8, 8, kRed);
  expected.FillRect(28, 20, 8, 8, kGreen);
  expected.FillRect(20, 28, 8, 8, kBlue);
  expected.FillRect(28, 28, 8, 8, kWhite);
  expected.FillRect(40, 15, 4, 4, kRed);
  expected.FillRect(44, 15, 4, 4, kBlue);
  expected.FillRect(60, 40, 20, 20, kWhite);
  expected.FillRect(80, 40, 20, 20, kBlack);
  expected.FillRect(60, 60, 20, 20, kBlack);
  expected.FillRect(80, 60, 20, 20, kWhite);
  for (int y = 50; y < 70; ++y) {
    for (int x = 70; x < 90; ++x) expected.Set(x, y, Over(expected.At(x, y), kRed, 128));
  }
  expected.FillRect(100, 5, 8, 2, kGrey);
  expected.FillRect(100, 7, 8, 2, kWhite);
  for (int x = 110; x < 114; ++x) expected.FillRect(x, 10, 1, 4, x % 2 == 0 ? kRed : kGreen);
  expected.FillRect(130, 20, 20, 15, kGreen);
  EXPECT_TRUE(ImagesEqual(compositor->Render(), expected, "three_windows"));
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

int SoakFrames() {
  const char* n = getenv("KEL_LAYER_SOAK_FRAMES");
  return n ? atoi(n) : 10000;
}

// Every 50 frames the layer's three buffers are replaced by three new ones, so imports and
// destroys keep happening alongside the reuse.
TEST_F(LayerRenderTest, CyclingBuffersForManyFramesKeepsTheDescriptorCountFlat) {
  auto window = MakeWindow(1, "soak", {0, 0, 160, 120});
  std::vector<std::unique_ptr<GraphicBuffer>> buffers;
  uint32_t next_id = 1;
  auto renew = [&] {
    buffers.clear();
    for (int i = 0; i < 3; ++i) buffers.push_back(Picture(next_id++, Image(16, 16, kRed)));
  };
  const hwc_layer_1_t background = Background({0, 0, 255, 255}, 255, {0, 0, 160, 120});
  auto frame = [&](int n) {
    Frame(window, {background, Overlay(*buffers[n % 3], {0, 0, 16, 16}, {8, 8, 40, 40})});
  };
  // Measured, as at the end, just after a new set took over from an older one: the cache then
  // holds the three new buffers and one old one.
  renew();
  for (int n = 0; n < 50; ++n) frame(n);
  renew();
  for (int n = 0; n < 6; ++n) frame(n);
  const int fds = CountOpenFds();
  const int frames = SoakFrames();
  for (int n = 50; n < 50 + frames; ++n) {
    if (n % 50 == 0) renew();
    frame(n);
    if (n % 500 == 0) {
      compositor->ClearRequests();
      log.Clear();
    }
  }
  renew();
  for (int n = 0; n < 6; ++n) frame(n);
  EXPECT_EQ(CountOpenFds(), fds) << "after " << frames << " frames";
  EXPECT_LE(Processor(window).subSurfaces.at(1)->buffers.size(), 4u);
  EXPECT_TRUE(compositor->ProtocolErrors().empty());
}

}  // namespace
}  // namespace peloos
