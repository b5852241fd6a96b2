/*
 * Defines the demo's three task windows and the hardware-composer layer lists drawn in them, and
 * pushes one frame of those layers through each window's layer processor. DemoLayers::Init creates
 * kVariants buffers per content kind up front. Layers picks variant n modulo kVariants, so
 * successive frame numbers animate by cycling through those buffers without allocating. ShowFrame
 * holds the platform's window lock while it processes every task in bounds, skips tasks with no
 * window, and passes on or closes any release fences the processor set.
 */
#include "demo_tasks.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "wayland_window.h"

namespace kel::demo {

using peloos::graphics::Rect;
using testing::GraphicBuffer;
using testing::Image;
using testing::Rgba;

namespace {

constexpr int kVariants = kBufferVariants;

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// A colour gradient with a bright band that moves with the variant.
Image Gradient(int w, int h, int variant) {
  Image image(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The band covers the 8-pixel diagonals whose index plus variant is a multiple of kVariants,
      // so it moves one diagonal per variant. Inside it, red is raised by 60 before clamping.
      const bool band = ((x + y) / 8 + variant) % kVariants == 0;
      image.Set(x, y,
                Rgba{Clamp(x * 255 / w + (band ? 60 : 0)), Clamp(y * 255 / h),
                     Clamp(200 - x * 100 / w), 255});
    }
  }
  return image;
}

// Colour bars over a luma ramp, shifted by the variant, as YUV samples (BT.601 limited range).
std::unique_ptr<GraphicBuffer> Bars(uint32_t id, uint32_t format, int w, int h, int variant) {
  // Seven bars whose channels are already at the limited-range levels 16 and 235.
  static const Rgba bars[] = {{235, 235, 235, 255}, {235, 235, 16, 255}, {16, 235, 235, 255},
                              {16, 235, 16, 255},   {235, 16, 235, 255}, {235, 16, 16, 255},
                              {16, 16, 235, 255}};
  auto colour = [&](int x, int y) {
    // x*7/w selects a bar from 0 to 6, shifted by variant: with w = 160, x = 100 gives 4, and
    // variant 3 then gives bars[0].
    const Rgba c = bars[((x * 7 / w) + variant) % 7];
    // Darkens every channel by up to 100 toward the bottom row.
    const int shade = y * 100 / h;
    return Rgba{Clamp(c.r - shade), Clamp(c.g - shade), Clamp(c.b - shade), 255};
  };
  // Chroma is 4:2:0, half size in each direction, sampled from the top-left pixel of each 2x2
  // block rather than averaged; the sizes used (160x120, 64x32) are even.
  std::vector<uint8_t> ys(w * h), us((w / 2) * (h / 2)), vs(us.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgba c = colour(x, y);
      // Integer BT.601 with +128 for rounding before >>8. For the top row of the first bar (235,
      // 235, 235): (220*235 + 128) >> 8 = 202, so Y = 218.
      ys[y * w + x] = Clamp(16 + ((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8));
      if (x % 2 == 0 && y % 2 == 0) {
        us[(y / 2) * (w / 2) + x / 2] =
            Clamp(128 + ((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8));
        vs[(y / 2) * (w / 2) + x / 2] = Clamp(128 + ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8));
      }
    }
  }
  auto buffer = GraphicBuffer::Create({.id = id, .width = w, .height = h, .format = format});
  // A failed create or fill gives null, which Init reports as failure.
  if (buffer && !buffer->FillYuv(ys, us, vs)) buffer.reset();
  return buffer;
}

std::unique_ptr<GraphicBuffer> Rgb(uint32_t id, uint32_t format, const Image& image) {
  auto buffer = GraphicBuffer::Create(
      {.id = id, .width = image.width, .height = image.height, .format = format});
  if (buffer && !buffer->Fill(image)) buffer.reset();
  return buffer;
}

// Carries the task id in the layer name. Fences of -1 mean none, and full plane alpha is the
// default that Background may override.
hwc_layer_1_t Layer(int task) {
  hwc_layer_1_t layer = {};
  snprintf(layer.name, sizeof(layer.name), "KelLayer-%d#demo#0", task);
  layer.acquireFenceFd = layer.releaseFenceFd = -1;
  layer.planeAlpha = 255;
  return layer;
}

hwc_layer_1_t Overlay(int task, const GraphicBuffer& buffer, hwc_rect_t crop, hwc_rect_t frame) {
  hwc_layer_1_t layer = Layer(task);
  layer.compositionType = HWC_OVERLAY;
  layer.handle = buffer.handle();
  layer.sourceCropi = crop;
  layer.displayFrame = frame;
  return layer;
}

hwc_layer_1_t Background(int task, hwc_color_t color, uint8_t alpha, hwc_rect_t frame) {
  hwc_layer_1_t layer = Layer(task);
  layer.compositionType = HWC_BACKGROUND;
  layer.backgroundColor = color;
  layer.displayFrame = frame;
  layer.planeAlpha = alpha;
  return layer;
}

// A rectangle inside r, in parts of r's size: left, top, right, bottom from 0 to 100.
hwc_rect_t Part(const Rect& r, int l, int t, int rt, int b) {
  // Percentages of r: with r.left 40 and width 600, l = 4 gives 40 + 24 = 64.
  return {r.left + r.width() * l / 100, r.top + r.height() * t / 100, r.left + r.width() * rt / 100,
          r.top + r.height() * b / 100};
}

}  // namespace

std::vector<DemoTask> DemoTasks(int width, int height) {
  // Rectangles on a 32 by 20 grid of the screen: at 1920x1080, Gallery is {60, 54, 900, 648}. The
  // ids 11 to 13 are the cases Layers handles.
  return {
      {11, "Gallery", {width / 32, height / 20, width * 15 / 32, height * 12 / 20}},
      {12, "Video", {width * 16 / 32, height * 2 / 20, width * 31 / 32, height * 12 / 20}},
      {13, "Widgets", {width * 8 / 32, height * 13 / 20, width * 24 / 32, height * 19 / 20}},
  };
}

bool DemoLayers::Init() {
  for (int v = 0; v < kVariants; ++v) {
    // Buffer ids are 100, 200, 300 and 400 plus v, one distinct id per buffer.
    gradient_.push_back(Rgb(100 + v, testing::kXrgb8888, Gradient(128, 96, v)));
    bars_.push_back(Bars(200 + v, testing::kAndroidYv12, 160, 120, v));
    // Stripes use 6 - v, so their bars step the opposite way to the video bars as v grows.
    stripes_.push_back(Bars(300 + v, testing::kAndroidNv12, 64, 32, 6 - v));
    Image checker(32, 32, {250, 250, 250, 255});
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // 8-pixel squares whose phase flips with the parity of v.
        if ((x / 8 + y / 8 + v) % 2 == 0) checker.Set(x, y, {30, 120, 220, 255});
      }
    }
    icons_.push_back(Rgb(400 + v, testing::kRgb565, checker));
  }
  // Validity is checked only after every buffer has been created; a single null fails Init.
  for (const auto* set : {&gradient_, &bars_, &stripes_, &icons_}) {
    for (const auto& b : *set) {
      if (!b) return false;
    }
  }
  return true;
}

std::vector<hwc_layer_1_t> DemoLayers::Layers(int task, const Rect& r, int n) const {
  // Every frame number maps onto one of the prepared variants.
  const int v = n % kVariants;
  switch (task) {
    case 11:
      return {Background(task, {40, 40, 48, 255}, 255, Part(r, 0, 0, 100, 100)),
              Overlay(task, *gradient_[v], {0, 0, 128, 96}, Part(r, 4, 6, 96, 94)),
              Background(task, {255, 255, 255, 255}, 90, Part(r, 4, 6, 96, 15))};
    case 12:
      return {Background(task, {0, 0, 0, 255}, 255, Part(r, 0, 0, 100, 100)),
              Overlay(task, *bars_[v], {0, 0, 160, 120}, Part(r, 4, 6, 96, 94)),
              Background(task, {0, 0, 0, 255}, 160, Part(r, 4, 80, 96, 94))};
    case 13:
      return {Background(task, {245, 245, 245, 255}, 255, Part(r, 0, 0, 100, 100)),
              Overlay(task, *stripes_[v], {0, 0, 64, 32}, Part(r, 5, 10, 45, 55)),
              Overlay(task, *icons_[v], {8, 8, 32, 32}, Part(r, 50, 10, 65, 45)),
              Overlay(task, *icons_[v], {0, 0, 32, 32}, Part(r, 70, 10, 75, 22)),
              Background(task, {220, 60, 60, 255}, 255, Part(r, 5, 70, 95, 90))};
    default:
      // Any task other than 11, 12 or 13 gets an empty list, which ShowFrame processes as nothing.
      return {};
  }
}

int ShowFrame(peloos::WaylandPlatform& platform, const DemoLayers& layers,
              const std::map<int, Rect>& bounds, int n, std::vector<int>* releaseFences) {
  int shown = 0;
  // windowsLock is held for the whole frame, around every GetWindowByTaskId and processor call.
  std::lock_guard<std::mutex> frame(platform.windowsLock);
  for (const auto& [task, rect] : bounds) {
    std::shared_ptr<peloos::WaylandWindow> window = platform.GetWindowByTaskId(task);
    if (!window) continue;
    std::vector<hwc_layer_1_t> list = layers.Layers(task, rect, n);
    for (hwc_layer_1_t& layer : list) window->layerProcessor->process(&layer);
    // processDone runs once per layer, and only after every layer has been through process.
    for (size_t i = 0; i < list.size(); ++i) window->layerProcessor->processDone();
    for (const hwc_layer_1_t& layer : list) {
      // Ownership of each release fence passes to releaseFences when it is given; otherwise the
      // fence is closed here.
      if (layer.releaseFenceFd < 0) continue;
      if (releaseFences) {
        releaseFences->push_back(layer.releaseFenceFd);
      } else {
        close(layer.releaseFenceFd);
      }
    }
    ++shown;
  }
  // Counts tasks that had a window, whether or not their layer list was empty.
  return shown;
}

}  // namespace kel::demo
