// The composer device's set() against the same layer processors called directly. 16 layers of
// 4 tasks (each layer cycling through 3 graphic buffers) on the reference compositor: one path
// hands the frame to the device loaded through the module loader (name parsing, window lookup,
// processDone per layer, fences); the other makes the same process()/processDone() calls on the
// same windows' processors under the platform's window lock. The two take turns frame by frame
// on one platform, so both see the same machine and the same steady state.
//
// Then the vsync path: the time from the compositor sending a timing update to the composer's
// vsync callback running.

#include <benchmark/benchmark.h>
#include <cutils/properties.h>
#include <hardware/hardware.h>
#include <hardware/hwcomposer.h>
#include <log/log_testing.h>
#include <stdlib.h>
#include <time.h>
#include <vendor/kel/display/1.0/IKelDisplay.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graphic_buffer.h"
#include "host_compositor.h"
#include "platform_sync.h"
#include "vsync-feedback-unstable-v1-client-protocol.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace {

using kel::testing::GraphicBuffer;
using kel::testing::HostCompositor;
using kel::testing::WireArg;

constexpr int kTasks = 4;
constexpr int kLayersPerTask = 4;
constexpr int kBuffersPerLayer = 3;
constexpr int kWarmUpFrames = 30;
constexpr int kFrames = 2000;
constexpr int kRepetitions = 5;
constexpr int kVsyncs = 2000;

double ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Bench {
 public:
  Bench() {
    kel::testing::HostCompositorOptions options;
    options.display_width = 1920;
    options.display_height = 1080;
    compositor_ = std::make_unique<HostCompositor>(options);
    compositor_->ExportClientSocket();
    if (getenv("KEL_HW_MODULE_PATH") == nullptr) setenv("KEL_HW_MODULE_PATH", KEL_HW_MODULE_DIR, 1);
    property_set("ro.hardware.hwcomposer", "kel");
    const hw_module_t* module = nullptr;
    hw_device_t* common = nullptr;
    if (hw_get_module(HWC_HARDWARE_MODULE_ID, &module) != 0 ||
        module->methods->open(module, HWC_HARDWARE_COMPOSER, &common) != 0) {
      return;
    }
    device_ = reinterpret_cast<hwc_composer_device_1_t*>(common);
    platform_ = peloos::WaylandPlatform::GetGlobals()->platform;
    auto display = vendor::kel::display::V1_0::IKelDisplay::getService("default");
    for (int t = 0; t < kTasks; ++t) {
      display->updateWindowState(t + 1, 0, "task", "task", t * 480, 0, t * 480 + 460, 600, false,
                                 1);
    }
    display->updateWindowStateDone();
    for (int i = 0; i < kTasks * kLayersPerTask * kBuffersPerLayer; ++i) {
      buffers_.push_back(
          GraphicBuffer::Create({.id = static_cast<uint32_t>(i + 1), .width = 64, .height = 48}));
    }
    storage_.assign((sizeof(hwc_display_contents_1_t) +
                     (kTasks * kLayersPerTask + 1) * sizeof(hwc_layer_1_t) + 7) /
                        8,
                    0);
    ok_ = Settle();
  }
  ~Bench() {
    if (device_) device_->common.close(&device_->common);
    unsetenv("WAYLAND_SOCKET");
  }
  bool ok() const { return ok_; }
  hwc_composer_device_1_t* device() { return device_; }
  HostCompositor& compositor() { return *compositor_; }

  // Frame n's list: layer l of task t shows its buffer n % 3; the framebuffer target last.
  hwc_display_contents_1_t* List(int n) {
    auto* list = reinterpret_cast<hwc_display_contents_1_t*>(storage_.data());
    list->retireFenceFd = -1;
    list->numHwLayers = kTasks * kLayersPerTask + 1;
    for (int t = 0; t < kTasks; ++t) {
      for (int l = 0; l < kLayersPerTask; ++l) {
        const GraphicBuffer& b = *buffers_[(t * kLayersPerTask + l) * kBuffersPerLayer + n % 3];
        hwc_layer_1_t& layer = list->hwLayers[t * kLayersPerTask + l];
        layer = {};
        snprintf(layer.name, sizeof(layer.name), "KelLayer-%d#com.example.app/.Main#%d", t + 1, l);
        layer.compositionType = HWC_OVERLAY;
        layer.handle = b.handle();
        layer.sourceCropi = {0, 0, b.width(), b.height()};
        const int x = t * 480 + 20 + l * 40, y = 40 + l * 30;
        layer.displayFrame = {x, y, x + 2 * b.width(), y + 2 * b.height()};
        layer.acquireFenceFd = layer.releaseFenceFd = -1;
        layer.planeAlpha = 255;
      }
    }
    hwc_layer_1_t& target = list->hwLayers[kTasks * kLayersPerTask];
    target = {};
    target.compositionType = HWC_FRAMEBUFFER_TARGET;
    target.acquireFenceFd = target.releaseFenceFd = -1;
    return list;
  }

  void SetFrame(hwc_display_contents_1_t* list) {
    hwc_display_contents_1_t* displays[] = {list};
    device_->set(device_, 1, displays);
  }
  // The same processor calls, made directly: what set() routes, without set().
  void DirectFrame(hwc_display_contents_1_t* list) {
    std::lock_guard<std::mutex> lock(platform_->windowsLock);
    std::shared_ptr<peloos::WaylandWindow> windows[kTasks];
    for (int t = 0; t < kTasks; ++t) windows[t] = platform_->GetWindowByTaskId(t + 1);
    for (int t = 0; t < kTasks; ++t) {
      for (int l = 0; l < kLayersPerTask; ++l) {
        windows[t]->layerProcessor->process(&list->hwLayers[t * kLayersPerTask + l]);
      }
    }
    for (int t = 0; t < kTasks; ++t) {
      for (int l = 0; l < kLayersPerTask; ++l) windows[t]->layerProcessor->processDone();
    }
  }

  // The compositor's releases are handled before the next frame, as between two vsyncs.
  bool Settle() { return kel::testing::SyncPlatform(*platform_, *compositor_, log_, marker_); }

 private:
  std::unique_ptr<HostCompositor> compositor_;
  hwc_composer_device_1_t* device_ = nullptr;
  peloos::WaylandPlatform* platform_ = nullptr;
  std::vector<std::unique_ptr<GraphicBuffer>> buffers_;
  std::vector<uint64_t> storage_;
  android::log_testing::LogCapture log_;
  uint32_t marker_ = 0;
  bool ok_ = false;
};

Bench* g_bench = nullptr;

void BM_SetAgainstDirectProcessors(benchmark::State& state) {
  Bench& bench = *g_bench;
  // The two paths take frames 2n and 2n + 1: each attaches the buffer after the one shown, as
  // a steady stream of frames does (a buffer still shown would be imported again).
  for (int n = 0; n < kWarmUpFrames; ++n) {
    bench.SetFrame(bench.List(2 * n));
    bench.Settle();
    bench.DirectFrame(bench.List(2 * n + 1));
    bench.Settle();
  }
  double setNs = 0, directNs = 0;
  int frames = 0;
  for (auto _ : state) {
    for (int n = 0; n < kFrames; ++n) {
      hwc_display_contents_1_t* list = bench.List(2 * n);
      double start = ThreadCpuNs();
      bench.SetFrame(list);
      setNs += ThreadCpuNs() - start;
      if (!bench.Settle()) state.SkipWithError("the compositor did not keep up");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // frames come at a cadence

      list = bench.List(2 * n + 1);
      start = ThreadCpuNs();
      bench.DirectFrame(list);
      directNs += ThreadCpuNs() - start;
      if (!bench.Settle()) state.SkipWithError("the compositor did not keep up");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++frames;
    }
  }
  state.counters["set_us"] = setNs / frames / 1000;
  state.counters["direct_us"] = directNs / frames / 1000;
  state.counters["ratio"] = setNs / directNs;
}
BENCHMARK(BM_SetAgainstDirectProcessors)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The composer's vsync callback: when it ran, against when the compositor sent the update.
struct Procs : hwc_procs_t {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int64_t> latencies;
};

void OnVsync(const hwc_procs_t* p, int, int64_t timestamp) {
  const int64_t now = MonotonicNs();
  auto* procs = const_cast<Procs*>(static_cast<const Procs*>(p));
  std::lock_guard<std::mutex> lock(procs->lock);
  procs->latencies.push_back(now - timestamp);
  procs->changed.notify_all();
}

void BM_VsyncCallbackLatency(benchmark::State& state) {
  Bench& bench = *g_bench;
  static Procs procs;
  procs.vsync = OnVsync;
  bench.device()->registerProcs(bench.device(), &procs);
  const uint32_t timing = wl_proxy_get_id(
      reinterpret_cast<wl_proxy*>(peloos::WaylandPlatform::GetGlobals()->vsyncTiming.get()));
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(procs.lock);
      procs.latencies.clear();
    }
    for (int i = 0; i < kVsyncs; ++i) {
      // The update carries the moment it is sent, in microseconds: the callback gets it back in
      // nanoseconds.
      const uint64_t sentUs = static_cast<uint64_t>(MonotonicNs() / 1000);
      bench.compositor().SendEvent(timing, "update",
                                   {WireArg::Uint(static_cast<uint32_t>(sentUs)),
                                    WireArg::Uint(static_cast<uint32_t>(sentUs >> 32)),
                                    WireArg::Uint(16666), WireArg::Uint(0)});
      std::unique_lock<std::mutex> lock(procs.lock);
      if (!procs.changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return procs.latencies.size() > static_cast<size_t>(i);
          })) {
        state.SkipWithError("no vsync callback");
        return;
      }
    }
  }
  std::vector<int64_t> sorted = procs.latencies;
  std::sort(sorted.begin(), sorted.end());
  state.counters["median_us"] = sorted[sorted.size() / 2] / 1000.0;
  state.counters["p99_us"] = sorted[sorted.size() * 99 / 100] / 1000.0;
}
BENCHMARK(BM_VsyncCallbackLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the figures in the form the project reports them.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      if (name.find("SetAgainstDirect") != std::string::npos && run.aggregate_name == "median") {
        printf(
            "set, 16 layers in 4 windows / the same processors called directly: %.2fx "
            "(target <= 1.1x) [%.1f us / %.1f us]\n",
            run.counters.at("ratio").value, run.counters.at("set_us").value,
            run.counters.at("direct_us").value);
      } else if (name.find("VsyncCallbackLatency") != std::string::npos) {
        printf(
            "vsync callback latency, compositor's update to the composer's callback: median "
            "%.0f us, p99 %.0f us (target: median <= 1000 us, a sixteenth of a frame)\n",
            run.counters.at("median_us").value, run.counters.at("p99_us").value);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench bench;
  if (!bench.ok()) {
    fprintf(stderr, "hwc_set_bench: the composer could not be set up\n");
    return 1;
  }
  g_bench = &bench;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_bench = nullptr;
  return 0;
}
