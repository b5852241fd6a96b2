// kel-display-demo: a small desktop of three Android tasks shown through wayland.kel's layer
// processors on a host compositor: RGB and YUV graphic buffers cropped and scaled, solid colours
// with alpha, each overlay layer cycling through three buffers at 60 frames a second.
//   kel-display-demo --socket PATH [--frames N]
// Connects to the compositor at PATH (handed to the platform as WAYLAND_SOCKET, the client
// library's own hand-over), shows N frames
// (default 120), prints "kel-display-demo: N frames shown", then keeps its windows until SIGINT
// or SIGTERM.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graphic_buffer.h"
#include "test_window.h"
#include "wayland_platform.h"

namespace {

using kel::testing::GraphicBuffer;
using kel::testing::Image;
using kel::testing::Rgba;

constexpr int kVariants = 3;

int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// A colour gradient with a bright band that moves with the variant.
Image Gradient(int w, int h, int variant) {
  Image image(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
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
  static const Rgba bars[] = {{235, 235, 235, 255}, {235, 235, 16, 255}, {16, 235, 235, 255},
                              {16, 235, 16, 255},   {235, 16, 235, 255}, {235, 16, 16, 255},
                              {16, 16, 235, 255}};
  auto colour = [&](int x, int y) {
    const Rgba c = bars[((x * 7 / w) + variant) % 7];
    const int shade = y * 100 / h;
    return Rgba{Clamp(c.r - shade), Clamp(c.g - shade), Clamp(c.b - shade), 255};
  };
  std::vector<uint8_t> ys(w * h), us((w / 2) * (h / 2)), vs(us.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgba c = colour(x, y);
      ys[y * w + x] = Clamp(16 + ((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8));
      if (x % 2 == 0 && y % 2 == 0) {
        us[(y / 2) * (w / 2) + x / 2] =
            Clamp(128 + ((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8));
        vs[(y / 2) * (w / 2) + x / 2] = Clamp(128 + ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8));
      }
    }
  }
  auto buffer = GraphicBuffer::Create({.id = id, .width = w, .height = h, .format = format});
  if (buffer && !buffer->FillYuv(ys, us, vs)) buffer.reset();
  return buffer;
}

std::unique_ptr<GraphicBuffer> Rgb(uint32_t id, uint32_t format, const Image& image) {
  auto buffer = GraphicBuffer::Create(
      {.id = id, .width = image.width, .height = image.height, .format = format});
  if (buffer && !buffer->Fill(image)) buffer.reset();
  return buffer;
}

hwc_layer_1_t Overlay(const GraphicBuffer& buffer, hwc_rect_t crop, hwc_rect_t frame) {
  hwc_layer_1_t layer = {};
  layer.compositionType = HWC_OVERLAY;
  layer.handle = buffer.handle();
  layer.sourceCropi = crop;
  layer.displayFrame = frame;
  layer.acquireFenceFd = layer.releaseFenceFd = -1;
  layer.planeAlpha = 255;
  return layer;
}

hwc_layer_1_t Background(hwc_color_t color, uint8_t alpha, hwc_rect_t frame) {
  hwc_layer_1_t layer = {};
  layer.compositionType = HWC_BACKGROUND;
  layer.backgroundColor = color;
  layer.displayFrame = frame;
  layer.acquireFenceFd = layer.releaseFenceFd = -1;
  layer.planeAlpha = alpha;
  return layer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  int frames = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--frames" && i + 1 < argc) {
      frames = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s --socket PATH [--frames N]\n", argv[0]);
      return 2;
    }
  }
  const int fd = socket_path.empty() ? -1 : Connect(socket_path);
  if (fd < 0) {
    fprintf(stderr, "kel-display-demo: cannot connect to %s\n", socket_path.c_str());
    return 1;
  }
  setenv("WAYLAND_SOCKET", std::to_string(fd).c_str(), 1);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto platform = std::make_unique<peloos::WaylandPlatform>();
  if (!platform->IsConnected()) {
    fprintf(stderr, "kel-display-demo: the platform could not connect\n");
    return 1;
  }
  auto gallery = peloos::MakeTestWindow(*platform, 11, "Gallery", {20, 20, 300, 240});
  auto video = peloos::MakeTestWindow(*platform, 12, "Video", {330, 40, 610, 250});
  auto widgets = peloos::MakeTestWindow(*platform, 13, "Widgets", {160, 250, 480, 390});

  // Three variants of every overlay layer's buffer; ids are the graphic buffers' own.
  std::vector<std::unique_ptr<GraphicBuffer>> gradient, bars, stripes, icons;
  Image icon(32, 32, {250, 250, 250, 255});
  for (int v = 0; v < kVariants; ++v) {
    gradient.push_back(Rgb(100 + v, kel::testing::kXrgb8888, Gradient(128, 96, v)));
    bars.push_back(Bars(200 + v, kel::testing::kAndroidYv12, 160, 120, v));
    stripes.push_back(Bars(300 + v, kel::testing::kAndroidNv12, 64, 32, 6 - v));
    Image checker(32, 32, {250, 250, 250, 255});
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        if ((x / 8 + y / 8 + v) % 2 == 0) checker.Set(x, y, {30, 120, 220, 255});
      }
    }
    icons.push_back(Rgb(400 + v, kel::testing::kRgb565, checker));
  }
  for (const auto* set : {&gradient, &bars, &stripes, &icons}) {
    for (const auto& b : *set) {
      if (!b) {
        fprintf(stderr, "kel-display-demo: cannot make the graphic buffers\n");
        return 1;
      }
    }
  }

  auto show = [](const std::shared_ptr<peloos::WaylandWindow>& window,
                 std::vector<hwc_layer_1_t> layers) {
    for (hwc_layer_1_t& layer : layers) window->layerProcessor->process(&layer);
    for (size_t i = 0; i < layers.size(); ++i) window->layerProcessor->processDone();
  };
  for (int n = 0; n < frames; ++n) {
    const int v = n % kVariants;
    show(gallery, {Background({40, 40, 48, 255}, 255, {20, 20, 300, 240}),
                   Overlay(*gradient[v], {0, 0, 128, 96}, {32, 34, 288, 226}),
                   Background({255, 255, 255, 255}, 90, {32, 34, 288, 54})});
    show(video, {Background({0, 0, 0, 255}, 255, {330, 40, 610, 250}),
                 Overlay(*bars[v], {0, 0, 160, 120}, {342, 52, 598, 244}),
                 Background({0, 0, 0, 255}, 160, {342, 214, 598, 244})});
    show(widgets, {Background({245, 245, 245, 255}, 255, {160, 250, 480, 390}),
                   Overlay(*stripes[v], {0, 0, 64, 32}, {176, 266, 304, 330}),
                   Overlay(*icons[v], {8, 8, 32, 32}, {320, 266, 368, 314}),
                   Overlay(*icons[v], {0, 0, 32, 32}, {384, 266, 400, 282}),
                   Background({220, 60, 60, 255}, 255, {176, 346, 464, 374})});
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
  }
  printf("kel-display-demo: %d frames shown in 3 windows\n", frames);
  fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  gallery.reset();
  video.reset();
  widgets.reset();
  platform.reset();
  return 0;
}
