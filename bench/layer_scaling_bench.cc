// How a frame's cost grows with the layers: steady-state frames of 4, 16, 64 and 256 layers,
// spread over 1, 4 and 16 windows, each layer cycling through 3 graphic buffers, shown through
// the layer processors (the plain one and the software-sync variant) on the reference
// compositor. Per layer and frame:
//  - the CPU time of the composing thread in process() and processDone();
//  - the CPU time of the platform's display thread in handling the frame's buffer releases (its
//    CPU over the frame and the round trip that follows it, less its CPU over a second round
//    trip alone, which carries everything but the releases);
//  - heap allocations on the composing thread (libwayland itself allocates one message per
//    request), buffer imports and new sub-surfaces, both of which a steady frame never needs.
// The cost per layer at 256 layers is compared with that at 16 for each number of windows:
// nothing may grow faster than the work. Each round runs every size once, in an order that
// rotates from round to round, each on a platform and compositor of its own; every ratio is
// the median of the rounds' ratios.
//
// KEL_SCALING_BENCH_ROUNDS sets the number of rounds (default 5, at least 5);
// KEL_SCALING_BENCH_ONLY=TEXT runs only the sizes whose name ("plain 256/1", "sw_sync 16/4", ...)
// contains TEXT, and KEL_SCALING_BENCH_FRAMES=N measures N frames of each (for a profile:
// valgrind --tool=callgrind --toggle-collect='*Scene::Frame*' counts the composing thread's
// instructions alone).

#include <benchmark/benchmark.h>
#include <cutils/properties_testing.h>
#include <log/log_testing.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graphic_buffer.h"
#include "heap_counter.h"
#include "host_compositor.h"
#include "layer_processor.h"
#include "platform_sync.h"
#include "ratio_reporter.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace {

using kel::testing::GraphicBuffer;
using kel::testing::HostCompositor;
using kel_bench::Rounds;

constexpr int kLayerCounts[] = {4, 16, 64, 256};
constexpr int kWindowCounts[] = {1, 4, 16};
constexpr int kMaxLayers = 256;
constexpr int kBuffersPerLayer = 3;
constexpr int kWarmUpFrames = 2 * kBuffersPerLayer;
// Measured frames: fewer for more layers, so each size shows some 4000 layers.
int FramesFor(int layers) {
  static const char* frames = std::getenv("KEL_SCALING_BENCH_FRAMES");
  return frames ? std::max(1, std::atoi(frames)) : std::clamp(4096 / layers, 40, 400);
}

// The calling thread's CPU time in the kernel so far.
double KernelNs() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_stime.tv_sec) * 1e9 +
         static_cast<double>(usage.ru_stime.tv_usec) * 1e3;
}

double CpuNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Config {
  int layers;
  int windows;
  bool swSync;
  std::string Name() const {
    return std::string(swSync ? "sw_sync" : "plain") + " " + std::to_string(layers) + "/" +
           std::to_string(windows);
  }
};

// The buffers of every layer, made once: layer i shows All(i, n) in frame n.
class Buffers {
 public:
  Buffers() {
    for (int i = 0; i < kMaxLayers * kBuffersPerLayer; ++i) {
      all_.push_back(
          GraphicBuffer::Create({.id = static_cast<uint32_t>(i + 1), .width = 64, .height = 48}));
    }
  }
  bool ok() const {
    return std::all_of(all_.begin(), all_.end(), [](const auto& b) { return b != nullptr; });
  }
  const GraphicBuffer& Of(int layer, int frame) const {
    return *all_[layer * kBuffersPerLayer + frame % kBuffersPerLayer];
  }

 private:
  std::vector<std::unique_ptr<GraphicBuffer>> all_;
};

// One size on a platform and compositor of its own.
class Scene {
 public:
  Scene(const Config& config, const Buffers& buffers)
      : config_(config),
        buffers_(buffers),
        swSync_("debug.kel.hwc.sw_sync", config.swSync ? "true" : "false") {
    compositor_.ExportClientSocket();
    platform_ = std::make_unique<peloos::WaylandPlatform>();
    if (!platform_->IsConnected() || !Settle()) return;
    {
      std::lock_guard<std::mutex> lock(platform_->windowsLock);
      for (int w = 0; w < config.windows; ++w) {
        const int x = (w % 4) * 480, y = (w / 4) * 270;
        windows_.push_back(
            platform_->CreateWindow(w + 1, "bench", "bench", {x, y, x + 460, y + 250}, false, 1));
        if (!windows_.back()) return;
      }
    }
    pthread_getcpuclockid(platform_->waylandDisplayThread.native_handle(), &displayClock_);
    layers_.resize(static_cast<size_t>(config.layers / config.windows));
    ok_ = Settle();
  }
  ~Scene() {
    windows_.clear();
    platform_.reset();
    unsetenv("WAYLAND_SOCKET");
  }
  bool ok() const { return ok_; }

  // Frame n: window w shows layers w * per window ... (w + 1) * per window - 1.
  void Frame(int n) {
    const int perWindow = static_cast<int>(layers_.size());
    for (int w = 0; w < config_.windows; ++w) {
      const int x0 = (w % 4) * 480, y0 = (w / 4) * 270;
      for (int l = 0; l < perWindow; ++l) {
        const GraphicBuffer& b = buffers_.Of(w * perWindow + l, n);
        hwc_layer_1_t& layer = layers_[static_cast<size_t>(l)];
        layer = {};
        layer.compositionType = HWC_OVERLAY;
        layer.handle = b.handle();
        layer.sourceCropi = {0, 0, b.width(), b.height()};
        const int x = x0 + (l % 16) * 20, y = y0 + (l / 16) * 10;
        layer.displayFrame = {x, y, x + 2 * b.width(), y + 2 * b.height()};
        layer.acquireFenceFd = layer.releaseFenceFd = -1;
        layer.planeAlpha = 255;
      }
      peloos::ILayerProcessor& processor = *windows_[static_cast<size_t>(w)]->layerProcessor;
      for (hwc_layer_1_t& layer : layers_) processor.process(&layer);
      for (int l = 0; l < perWindow; ++l) processor.processDone();
      // Android owns the release fences the software-sync variant hands out.
      for (hwc_layer_1_t& layer : layers_) {
        if (layer.releaseFenceFd >= 0) close(layer.releaseFenceFd);
      }
    }
  }
  // The compositor's releases are handled before the next frame, as between two vsyncs.
  bool Settle() { return kel::testing::SyncPlatform(*platform_, compositor_, log_, marker_); }
  double DisplayCpuNs() const { return CpuNs(displayClock_); }
  HostCompositor& compositor() { return compositor_; }

 private:
  Config config_;
  const Buffers& buffers_;
  android::properties_testing::ScopedProperty swSync_;
  HostCompositor compositor_;
  android::log_testing::LogCapture log_;
  uint32_t marker_ = 0;
  std::unique_ptr<peloos::WaylandPlatform> platform_;
  std::vector<std::shared_ptr<peloos::WaylandWindow>> windows_;
  std::vector<hwc_layer_1_t> layers_;
  clockid_t displayClock_ = CLOCK_THREAD_CPUTIME_ID;
  bool ok_ = false;
};

// Runs one size for a round: its figures, per layer and frame, into rounds.
bool Run(const Config& config, const Buffers& buffers, Rounds& rounds) {
  Scene scene(config, buffers);
  if (!scene.ok()) return false;
  int n = 0;
  for (; n < kWarmUpFrames; ++n) {
    scene.Frame(n);
    if (!scene.Settle()) return false;
  }
  scene.compositor().ClearRequests();
  const int frames = FramesFor(config.layers);
  double composing = 0, kernel = 0, releases = 0;
  uint64_t allocations = 0;
  for (int i = 0; i < frames; ++i, ++n) {
    const double display0 = scene.DisplayCpuNs();
    const double start = CpuNs(CLOCK_THREAD_CPUTIME_ID), kernelStart = KernelNs();
    {
      kel_bench::HeapCounter heap;
      scene.Frame(n);
      allocations += heap.allocations();
    }
    composing += CpuNs(CLOCK_THREAD_CPUTIME_ID) - start;
    kernel += KernelNs() - kernelStart;
    if (!scene.Settle()) return false;
    const double display1 = scene.DisplayCpuNs();
    if (!scene.Settle()) return false;
    const double display2 = scene.DisplayCpuNs();
    releases += (display1 - display0) - (display2 - display1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // frames come at a cadence
  }
  uint64_t imports = 0, subSurfaces = 0, requests = 0;
  for (const auto& r : scene.compositor().Requests()) {
    if (r.interface == "wl_display" || r.interface == "wl_callback") continue;
    ++requests;
    imports += r.Is("zwp_linux_buffer_params_v1", "create_immed") ||
               r.Is("zwp_linux_buffer_params_v1", "create");
    subSurfaces += r.Is("wl_subcompositor", "get_subsurface");
  }
  const double layerFrames = static_cast<double>(frames) * config.layers;
  const std::string name = config.Name();
  rounds.Add(name + " composing", composing / layerFrames);
  rounds.Add(name + " kernel", kernel / layerFrames);
  rounds.Add(name + " releases", releases / layerFrames);
  rounds.Add(name + " total", (composing + releases) / layerFrames);
  rounds.Add(name + " allocations", static_cast<double>(allocations) / layerFrames);
  // The marker events' own requests are a few per frame, whatever the size.
  rounds.Add(name + " requests", static_cast<double>(requests) / layerFrames);
  rounds.Add(name + " imports", static_cast<double>(imports) / frames);
  rounds.Add(name + " sub-surfaces", static_cast<double>(subSurfaces) / frames);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // for its flags' sake; the rounds are run here
  setenv("KEL_LOG_LEVEL", "6", 0);     // the platform's log lines would swamp the report
  const char* roundsText = std::getenv("KEL_SCALING_BENCH_ROUNDS");
  const int kRounds = std::max(roundsText ? std::atoi(roundsText) : 0, kel_bench::kMinRounds);
  // Every buffer is two descriptors here and one or two more in the compositor.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Buffers buffers;
  if (!buffers.ok()) {
    std::fprintf(stderr, "layer_scaling_bench: cannot make the graphic buffers\n");
    return 1;
  }
  const char* only = std::getenv("KEL_SCALING_BENCH_ONLY");
  std::vector<Config> configs;
  for (bool swSync : {false, true}) {
    for (int layers : kLayerCounts) {
      for (int windows : kWindowCounts) {
        const Config config{layers, windows, swSync};
        if (windows <= layers && (!only || config.Name().find(only) != std::string::npos)) {
          configs.push_back(config);
        }
      }
    }
  }
  Rounds rounds;
  for (int round = 0; round < kRounds; ++round) {
    // The sizes take turns: each round starts at another.
    for (size_t i = 0; i < configs.size(); ++i) {
      const Config& config = configs[(i + static_cast<size_t>(round) * 5) % configs.size()];
      if (!Run(config, buffers, rounds)) {
        std::fprintf(stderr, "layer_scaling_bench: %s did not run\n", config.Name().c_str());
        return 1;
      }
    }
    rounds.EndRound();
  }

  bool imports = true;
  for (bool swSync : {false, true}) {
    if (std::none_of(configs.begin(), configs.end(),
                     [&](const Config& c) { return c.swSync == swSync; })) {
      continue;
    }
    std::printf(
        "\n%s: CPU per layer per frame, median of %d rounds (us): the composing thread, the "
        "display thread's buffer releases, both\n",
        swSync ? "software-sync layer processor" : "layer processor", rounds.count());
    std::printf("%7s %8s %10s %10s %11s %9s %7s %12s %9s %14s %13s\n", "layers", "windows",
                "per window", "composing", "(in kernel)", "releases", "total", "allocations",
                "requests", "imports/frame", "new sub-surf.");
    for (const Config& c : configs) {
      if (c.swSync != swSync) continue;
      const std::string n = c.Name();
      std::printf("%7d %8d %10d %10.2f %11.2f %9.2f %7.2f %12.1f %9.1f %14.2f %13.2f\n", c.layers,
                  c.windows, c.layers / c.windows, rounds.Median(n + " composing") / 1000,
                  rounds.Median(n + " kernel") / 1000, rounds.Median(n + " releases") / 1000,
                  rounds.Median(n + " total") / 1000, rounds.Median(n + " allocations"),
                  rounds.Median(n + " requests"), rounds.Median(n + " imports"),
                  rounds.Median(n + " sub-surfaces"));
      imports =
          imports && rounds.Median(n + " imports") == 0 && rounds.Median(n + " sub-surfaces") == 0;
    }
    for (int windows : kWindowCounts) {
      const Config large{256, windows, swSync}, small{16, windows, swSync};
      if (!rounds.Has(large.Name() + " total") || !rounds.Has(small.Name() + " total")) continue;
      kel_bench::PrintRatio(
          std::string(swSync ? "software-sync " : "") + "CPU per layer, 256 layers / 16 layers, " +
              std::to_string(windows) + (windows == 1 ? " window" : " windows"),
          rounds.MedianRatio(large.Name() + " total", small.Name() + " total"), "<=", 1.25);
    }
  }
  std::printf(
      "\nbuffer imports and new sub-surfaces in steady frames, at every size: %s (target none)\n",
      imports ? "none" : "some (see the table)");
  std::printf(
      "allocations: heap allocations per layer on the composing thread; requests: requests per "
      "layer the compositor received (libwayland allocates one message for each)\n");
  benchmark::Shutdown();
  return 0;
}
