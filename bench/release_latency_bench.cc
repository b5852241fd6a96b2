// Release latency of the software-sync layer processor: from the reference compositor's release
// of an overlay buffer to Android's sync_wait on that layer's release fence returning, against a
// baseline in the same run: a bare software sync timeline increment to sync_wait on a fence of
// that timeline returning. Two releases are measured: an immediate_release event (sent when the
// next frame replaces the buffer), and a fenced release whose fence the compositor signals
// later (the display thread watches it and advances the timeline). The three take turns
// iteration by iteration, each with its waiter asleep in sync_wait, so all see the same machine.
//
// Times are CLOCK_MONOTONIC: the compositor's record of when it sent the event or signalled its
// fence (or the baseline's increment), to the waiter's clock reading after sync_wait returns.

#include <benchmark/benchmark.h>
#include <cutils/properties_testing.h>
#include <log/log_testing.h>
#include <sync/sw_sync.h>
#include <sync/sync.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "graphic_buffer.h"
#include "host_compositor.h"
#include "platform_sync.h"
#include "ratio_reporter.h"
#include "sw_sync_layer_processor.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace {

using kel_bench::Percentile;

using kel::testing::ExplicitRelease;
using kel::testing::GraphicBuffer;
using kel::testing::HostCompositor;

int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A thread asleep in sync_wait on the fence; Done() is the time it returned.
class Waiter {
 public:
  explicit Waiter(int fence)
      : fence_(fence), thread_([this] {
          ok_ = sync_wait(fence_, 5000) == 0;
          returned_ = Now();
        }) {
    // Long enough for the waiter to be asleep in its poll.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
    close(fence_);
  }
  // The time sync_wait returned, 0 when it failed.
  int64_t Done() {
    thread_.join();
    return ok_ ? returned_ : 0;
  }

 private:
  int fence_;
  bool ok_ = false;
  int64_t returned_ = 0;
  std::thread thread_;
};

std::vector<double> gImmediate, gFenced, gBaseline;

hwc_layer_1_t Layer(const GraphicBuffer& buffer) {
  hwc_layer_1_t l = {};
  l.compositionType = HWC_OVERLAY;
  l.handle = buffer.handle();
  l.sourceCropi = {0, 0, buffer.width(), buffer.height()};
  l.displayFrame = {0, 0, buffer.width(), buffer.height()};
  l.acquireFenceFd = -1;
  l.releaseFenceFd = -1;
  l.planeAlpha = 255;
  return l;
}

void BM_ReleaseLatency(benchmark::State& state) {
  android::log_testing::LogCapture log;
  android::properties_testing::ScopedProperty swSync("debug.kel.hwc.sw_sync", "true");
  kel::testing::HostCompositorOptions options;
  options.release_fence_delay.reset();  // fenced releases wait for SignalReleaseFences
  auto compositor = std::make_unique<HostCompositor>(options);
  compositor->ExportClientSocket();
  auto platform = std::make_unique<peloos::WaylandPlatform>();
  std::shared_ptr<peloos::WaylandWindow> window;
  {
    std::lock_guard<std::mutex> lock(platform->windowsLock);
    window = platform->CreateWindow(1, "bench", "bench", {0, 0, 800, 600}, false, 1);
  }
  uint32_t marker = 0;
  auto sync = [&] { return kel::testing::SyncPlatform(*platform, *compositor, log, marker); };
  if (!window || !sync()) {
    state.SkipWithError("the platform did not start");
    return;
  }
  std::unique_ptr<GraphicBuffer> buffers[2] = {
      GraphicBuffer::Create({.id = 1, .width = 64, .height = 48}),
      GraphicBuffer::Create({.id = 2, .width = 64, .height = 48})};
  int shown = 0;
  // Shows the next buffer; its release fence.
  auto frame = [&] {
    hwc_layer_1_t layer = Layer(*buffers[shown++ % 2]);
    window->layerProcessor->process(&layer);
    window->layerProcessor->processDone();
    return layer.releaseFenceFd;
  };
  int pending = frame();
  const int timeline = sw_sync_timeline_create();
  unsigned point = 0;

  for (auto _ : state) {
    // Baseline: a bare timeline increment.
    {
      Waiter waiter(sw_sync_fence_create(timeline, "baseline", ++point));
      const int64_t start = Now();
      sw_sync_timeline_inc(timeline, 1);
      const int64_t done = waiter.Done();
      if (done == 0) {
        state.SkipWithError("the baseline fence did not signal");
        break;
      }
      gBaseline.push_back(static_cast<double>(done - start));
    }
    // Immediate release: the next frame replaces the buffer whose fence Android waits on.
    {
      compositor->SetExplicitRelease(ExplicitRelease::kImmediate, std::nullopt);
      Waiter waiter(pending);
      pending = frame();
      const int64_t done = waiter.Done();
      const int64_t start = compositor->GetReleaseStats().last_release_ns;
      if (done == 0 || start == 0) {
        state.SkipWithError("the immediate release did not arrive");
        break;
      }
      gImmediate.push_back(static_cast<double>(done - start));
      state.SetIterationTime(static_cast<double>(done - start) / 1e9);
    }
    // Fenced release: the report arrives first; Android waits for the compositor's fence.
    {
      compositor->SetExplicitRelease(ExplicitRelease::kFenced, std::nullopt);
      Waiter waiter(pending);
      pending = frame();
      if (!sync()) {
        state.SkipWithError("the fenced release did not arrive");
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      compositor->SignalReleaseFences();
      const int64_t done = waiter.Done();
      const int64_t start = compositor->GetReleaseStats().last_signal_ns;
      if (done == 0 || start == 0) {
        state.SkipWithError("the fenced release did not signal");
        break;
      }
      gFenced.push_back(static_cast<double>(done - start));
    }
  }
  close(pending);
  close(timeline);
  window.reset();
  platform.reset();
  compositor.reset();
}
BENCHMARK(BM_ReleaseLatency)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (gImmediate.empty() || gFenced.empty() || gBaseline.empty()) return 1;
  const double base = Percentile(gBaseline, 0.5);
  const double immediate = Percentile(gImmediate, 0.5), fenced = Percentile(gFenced, 0.5);
  printf("bare timeline increment to sync_wait returning: median %.1f us, p99 %.1f us (%zu)\n",
         base / 1000, Percentile(gBaseline, 0.99) / 1000, gBaseline.size());
  printf("immediate_release sent to Android's sync_wait returning: median %.1f us, p99 %.1f us\n",
         immediate / 1000, Percentile(gImmediate, 0.99) / 1000);
  printf(
      "compositor's fence signalled to Android's sync_wait returning: median %.1f us, "
      "p99 %.1f us\n",
      fenced / 1000, Percentile(gFenced, 0.99) / 1000);
  printf("immediate release latency / baseline: %.2fx (target <= 4x)\n", immediate / base);
  printf("fenced release latency / baseline: %.2fx (target <= 4x)\n", fenced / base);
  return 0;
}
