// What a window costs wayland.kel in memory: 16 windows of 8 layers, each layer cycling through 3
// graphic buffers, shown through the layer processors on the reference compositor, which runs as
// a program of its own so that only the library's side is in this process. The graphic buffers
// (Android's, not the library's) are made before the first reading. Per window: resident memory,
// heap in use, descriptors and memory mappings, after 30 frames; then the growth over 1000 frames
// more, which a steady frame must not have.
//
// KEL_DISPLAY_MEMORY_FRAMES sets the frames of the second reading (default 1000).

#include <benchmark/benchmark.h>
#include <cutils/properties_testing.h>
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graphic_buffer.h"
#include "layer_processor.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace {

using kel::testing::GraphicBuffer;

constexpr int kWindows = 16;
constexpr int kLayersPerWindow = 8;
constexpr int kBuffersPerLayer = 3;
constexpr int kWarmUpFrames = 30;

struct Reading {
  double resident_kib = 0;
  double heap_kib = 0;
  double descriptors = 0;
  double mappings = 0;
};

Reading Read() {
  Reading r;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) r.resident_kib = std::atof(line.c_str() + 6);
  }
  const struct mallinfo2 heap = mallinfo2();
  r.heap_kib = static_cast<double>(heap.uordblks + heap.hblkhd) / 1024;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) r.descriptors += entry->d_name[0] != '.';
    closedir(dir);
    r.descriptors -= 1;  // the directory's own
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++r.mappings;
  return r;
}

// The reference compositor as a program on a socket of its own; its output thrown away.
class CompositorProgram {
 public:
  explicit CompositorProgram(const std::string& socket) : socket_(socket) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      freopen("/dev/null", "w", stderr);
      execl(KEL_HOST_COMPOSITOR_PROGRAM, KEL_HOST_COMPOSITOR_PROGRAM, "--socket", socket.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~CompositorProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink(socket_.c_str());
  }
  // A connected client socket; -1 when the program does not listen.
  int Connect() const {
    for (int i = 0; i < 500; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// A round trip on a queue of its own, beside the platform's display thread: the compositor has
// handled every request sent before, and every event it sent before has been read.
bool RoundTrip(wl_display* display) {
  wl_event_queue* queue = wl_display_create_queue(display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  bool done = false;
  static const wl_callback_listener listener = {
      .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* callback = wl_display_sync(wrapper);
  wl_callback_add_listener(callback, &listener, &done);
  int result = 0;
  while (!done && result >= 0) result = wl_display_dispatch_queue(display, queue);
  wl_callback_destroy(callback);
  wl_proxy_wrapper_destroy(wrapper);
  wl_event_queue_destroy(queue);
  // The events read meanwhile are the display thread's to handle.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // for its flags' sake
  setenv("KEL_LOG_LEVEL", "6", 0);
  const char* framesText = std::getenv("KEL_DISPLAY_MEMORY_FRAMES");
  const int frames = framesText && std::atoi(framesText) > 0 ? std::atoi(framesText) : 1000;
  char dir[] = "/tmp/display_memory_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  int code = 0;
  {
    CompositorProgram compositor(std::string(dir) + "/wayland-0");
    const int fd = compositor.Connect();
    if (fd < 0) {
      std::fprintf(stderr, "display_memory_bench: the compositor did not start\n");
      return 1;
    }
    setenv("WAYLAND_SOCKET", std::to_string(fd).c_str(), 1);
    std::vector<std::unique_ptr<GraphicBuffer>> buffers;
    for (int i = 0; i < kWindows * kLayersPerWindow * kBuffersPerLayer; ++i) {
      buffers.push_back(
          GraphicBuffer::Create({.id = static_cast<uint32_t>(i + 1), .width = 64, .height = 48}));
    }
    auto platform = std::make_unique<peloos::WaylandPlatform>();
    if (!platform->IsConnected() || !RoundTrip(platform->display.get())) {
      std::fprintf(stderr, "display_memory_bench: the platform did not connect\n");
      return 1;
    }
    const Reading before = Read();
    std::vector<std::shared_ptr<peloos::WaylandWindow>> windows;
    {
      std::lock_guard<std::mutex> lock(platform->windowsLock);
      for (int w = 0; w < kWindows; ++w) {
        const int x = (w % 4) * 480, y = (w / 4) * 270;
        windows.push_back(
            platform->CreateWindow(w + 1, "bench", "bench", {x, y, x + 460, y + 250}, false, 1));
      }
    }
    hwc_layer_1_t layers[kLayersPerWindow];
    auto frame = [&](int n) {
      for (int w = 0; w < kWindows; ++w) {
        for (int l = 0; l < kLayersPerWindow; ++l) {
          const GraphicBuffer& b =
              *buffers[(w * kLayersPerWindow + l) * kBuffersPerLayer + n % kBuffersPerLayer];
          hwc_layer_1_t& layer = layers[l];
          layer = {};
          layer.compositionType = HWC_OVERLAY;
          layer.handle = b.handle();
          layer.sourceCropi = {0, 0, b.width(), b.height()};
          const int x = (w % 4) * 480 + l * 40, y = (w / 4) * 270 + l * 20;
          layer.displayFrame = {x, y, x + 2 * b.width(), y + 2 * b.height()};
          layer.acquireFenceFd = layer.releaseFenceFd = -1;
          layer.planeAlpha = 255;
        }
        peloos::ILayerProcessor& processor = *windows[static_cast<size_t>(w)]->layerProcessor;
        for (hwc_layer_1_t& layer : layers) processor.process(&layer);
        for (int l = 0; l < kLayersPerWindow; ++l) processor.processDone();
        for (hwc_layer_1_t& layer : layers) {
          if (layer.releaseFenceFd >= 0) close(layer.releaseFenceFd);
        }
      }
      // As at vsync: the compositor's releases come back before the next frame.
      return RoundTrip(platform->display.get());
    };
    int n = 0;
    bool ok = true;
    for (; ok && n < kWarmUpFrames; ++n) ok = frame(n);
    const Reading shown = Read();
    for (int i = 0; ok && i < frames; ++i, ++n) ok = frame(n);
    const Reading after = Read();
    if (!ok) {
      std::fprintf(stderr, "display_memory_bench: the compositor did not keep up\n");
      code = 1;
    } else {
      auto per = [](double a, double b) { return (a - b) / kWindows; };
      std::printf(
          "wayland.kel per window (%d windows of %d layers, %d buffers per layer, after %d "
          "frames): resident %.1f KiB, heap in use %.1f KiB, %.1f descriptors, %.1f mappings\n",
          kWindows, kLayersPerWindow, kBuffersPerLayer, kWarmUpFrames,
          per(shown.resident_kib, before.resident_kib), per(shown.heap_kib, before.heap_kib),
          per(shown.descriptors, before.descriptors), per(shown.mappings, before.mappings));
      std::printf(
          "growth over %d frames more, per window: resident %.1f KiB, heap in use %.1f KiB, %.1f "
          "descriptors, %.1f mappings (target: none beyond the allocator's noise)\n",
          frames, per(after.resident_kib, shown.resident_kib), per(after.heap_kib, shown.heap_kib),
          per(after.descriptors, shown.descriptors), per(after.mappings, shown.mappings));
      std::printf(
          "the process with the platform and no window: resident %.1f MiB, %.0f descriptors, %.0f "
          "mappings (the graphic buffers included)\n",
          before.resident_kib / 1024, before.descriptors, before.mappings);
    }
    windows.clear();
    platform.reset();
    unsetenv("WAYLAND_SOCKET");
  }
  rmdir(dir);
  benchmark::Shutdown();
  return code;
}
