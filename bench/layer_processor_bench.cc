// Steady-state frames of 8 layers in 2 windows, each layer cycling through 3 graphic buffers,
// shown through the layer processors on the reference compositor, against a baseline that sends
// the same Wayland requests directly with libwayland over a connection of its own to the same
// compositor (its sub-surfaces, viewports and buffers made once beforehand). The two take turns
// frame by frame, so both see the same machine.
//
// Per frame: CPU time of the frame's calls on the composing thread (process() and processDone()
// for the processors; the requests and flushes for the baseline), buffer imports, requests the
// compositor received, and heap allocations made on the composing thread during those calls.

#include <benchmark/benchmark.h>
#include <log/log_testing.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graphic_buffer.h"
#include "heap_counter.h"
#include "host_compositor.h"
#include "layer_processor.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "platform_sync.h"
#include "ratio_reporter.h"
#include "remote-shell-unstable-v2-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace {

using kel::testing::GraphicBuffer;
using kel::testing::HostCompositor;

// Each path gets 2 × 4 × 3 = 24 buffers; both paths use the same counts, so their frames are the
// same size.
constexpr int kWindows = 2;
constexpr int kLayersPerWindow = 4;
constexpr int kBuffersPerLayer = 3;
// Thirty frames run unmeasured before the timed loop. With 3 buffers per layer, every buffer has
// been attached several times by then, so the measured frames see a steady state.
constexpr int kWarmUpFrames = 30;
// This is the iteration count of one repetition; each iteration times one frame of each path.
constexpr int kFrames = 2000;
constexpr int kRepetitions = 5;

// Frames come at a cadence, as at vsync: the platform's display thread is back waiting for
// events when the next frame starts, instead of still holding the connection's lock from
// handling the last round trip.
void Cadence() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Reads CPU time of the calling thread only. Sleeping in Cadence() or blocking in Settle() adds
// nothing, and work done on other threads, such as the platform's display thread, is not counted.
double ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// What the measured frames of one path add up to.
struct Totals {
  double cpu_ns = 0;
  uint64_t allocations = 0;
  int frames = 0;

  // The HeapCounter is scoped to frame() alone, so the clock readings and the accumulation fall
  // outside the counted span. Its constructor zeroes the thread's count, so Measure must not be
  // nested inside another HeapCounter.
  template <typename F>
  void Measure(F&& frame) {
    const double start = ThreadCpuNs();
    {
      kel_bench::HeapCounter heap;
      frame();
      allocations += heap.allocations();
    }
    // The CPU span includes constructing and destroying the HeapCounter, which only sets two
    // thread-local values.
    cpu_ns += ThreadCpuNs() - start;
    ++frames;
  }
};

// The frame is twice the buffer's size. For example, window 1, layer 2 with a 64×48 buffer gives x
// = 100 + 500 + 80 = 680 and y = 160, so the frame is {680, 160, 808, 256}.
hwc_layer_1_t Layer(const GraphicBuffer& buffer, int window, int layer) {
  hwc_layer_1_t l = {};
  l.compositionType = HWC_OVERLAY;
  l.handle = buffer.handle();
  l.sourceCropi = {0, 0, buffer.width(), buffer.height()};
  const int x = 100 + window * 500 + layer * 40, y = 100 + layer * 30;
  l.displayFrame = {x, y, x + 2 * buffer.width(), y + 2 * buffer.height()};
  l.acquireFenceFd = -1;
  l.releaseFenceFd = -1;
  l.planeAlpha = 255;
  return l;
}

// Every layer's buffers; layer l of window w shows Of(w, l, n) in frame n.
class Buffers {
 public:
  explicit Buffers(uint32_t first_id) {
    for (int i = 0; i < kWindows * kLayersPerWindow * kBuffersPerLayer; ++i) {
      all_.push_back(GraphicBuffer::Create({.id = first_id + i, .width = 64, .height = 48}));
    }
  }
  // Buffers are stored window by window, then layer by layer, with three per layer. For example, w
  // = 1, l = 2, n = 7 picks index (1·4 + 2)·3 + 7 % 3 = 19.
  const GraphicBuffer& Of(int w, int l, int n) const {
    return *all_[(w * kLayersPerWindow + l) * kBuffersPerLayer + n % kBuffersPerLayer];
  }
  const std::vector<std::unique_ptr<GraphicBuffer>>& all() const { return all_; }

 private:
  std::vector<std::unique_ptr<GraphicBuffer>> all_;
};

// The platform and two windows with layer processors: the composer module's side.
class ProcessorPath {
 public:
  // The compositor exports its client socket before the platform is made, so this path is client
  // 0. buffers_(1) gives ids 1 to 24, apart from DirectPath's ids, which start at 1000.
  explicit ProcessorPath(HostCompositor& compositor) : compositor_(compositor), buffers_(1) {
    compositor_.ExportClientSocket();
    platform_ = std::make_unique<peloos::WaylandPlatform>();
    // If the platform is not connected or the first sync fails, no windows are made and ok_ stays
    // false.
    if (!platform_->IsConnected() || !Settle()) return;
    {
      // Windows are created while holding the platform's window lock.
      std::lock_guard<std::mutex> lock(platform_->windowsLock);
      for (int w = 0; w < kWindows; ++w) {
        windows_.push_back(platform_->CreateWindow(w + 1, "bench", "bench",
                                                   {w * 500, 0, w * 500 + 480, 400}, false, 1));
      }
    }
    // ok_ is set only after a sync that follows the windows' creation.
    ok_ = Settle();
  }
  ~ProcessorPath() {
    // The windows are released before the platform that made them is destroyed.
    windows_.clear();
    platform_.reset();
    unsetenv("WAYLAND_SOCKET");
  }
  bool ok() const { return ok_; }

  // layers_ is refilled for each window, so the benchmark itself allocates nothing per frame.
  // Every layer of a window is processed first, then processDone() is called once per layer.
  void Frame(int n) {
    for (int w = 0; w < kWindows; ++w) {
      for (int l = 0; l < kLayersPerWindow; ++l) layers_[l] = Layer(buffers_.Of(w, l, n), w, l);
      peloos::ILayerProcessor& processor = *windows_[w]->layerProcessor;
      for (hwc_layer_1_t& layer : layers_) processor.process(&layer);
      for (int l = 0; l < kLayersPerWindow; ++l) processor.processDone();
    }
  }
  // The compositor's releases are handled before the next frame, as between two vsyncs.
  bool Settle() { return kel::testing::SyncPlatform(*platform_, compositor_, log_, marker_); }

 private:
  HostCompositor& compositor_;
  Buffers buffers_;
  android::log_testing::LogCapture log_;
  uint32_t marker_ = 0;
  std::unique_ptr<peloos::WaylandPlatform> platform_;
  std::vector<std::shared_ptr<peloos::WaylandWindow>> windows_;
  hwc_layer_1_t layers_[kLayersPerWindow];
  bool ok_ = false;
};

// The same requests, sent directly on proxies made once.
class DirectPath {
 public:
  // Constructed after ProcessorPath, this connection is client 1. buffers_ is declared before
  // display_, so the buffers exist before the connection is opened.
  explicit DirectPath(HostCompositor& compositor)
      : buffers_(1000), display_(wl_display_connect_to_fd(compositor.ConnectClient())) {
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // One round trip delivers the globals, so every binding in Global() is done before the bound
    // objects are used below. A global that is not advertised leaves its pointer null.
    wl_display_roundtrip(display_);
    for (int w = 0; w < kWindows; ++w) {
      // Keep records each proxy so the destructor can destroy them all.
      wl_surface* parent = Keep(wl_compositor_create_surface(compositor_));
      auto* remote = Keep(zcr_remote_shell_v2_get_remote_surface(shell_, parent, 1));
      zcr_remote_surface_v2_set_bounds_in_output(remote, nullptr, w * 500, 0, 480, 400);
      wl_surface_commit(parent);
      parents_.push_back(parent);
      for (int l = 0; l < kLayersPerWindow; ++l) {
        wl_surface* surface = Keep(wl_compositor_create_surface(compositor_));
        subsurfaces_.push_back(
            Keep(wl_subcompositor_get_subsurface(subcompositor_, surface, parent)));
        auto* viewport = Keep(wp_viewporter_get_viewport(viewporter_, surface));
        // The viewport scales the 64×48 source to 128×96 once, matching Layer()'s doubled frame,
        // so the frames never resend it.
        wp_viewport_set_source(viewport, 0, 0, wl_fixed_from_int(64), wl_fixed_from_int(48));
        wp_viewport_set_destination(viewport, 128, 96);
        surfaces_.push_back(surface);
      }
    }
    // Each GraphicBuffer is imported once as a wl_buffer, and its params object is destroyed right
    // away. Because of this, the direct path makes no imports while frames run.
    for (const auto& b : buffers_.all()) {
      auto* params = zwp_linux_dmabuf_v1_create_params(dmabuf_);
      zwp_linux_buffer_params_v1_add(params, b->fd(), 0, b->offset(0), b->stride(0), 0, 0);
      wl_buffers_.push_back(Keep(zwp_linux_buffer_params_v1_create_immed(
          params, b->width(), b->height(), kel::testing::kXrgb8888, 0)));
      zwp_linux_buffer_params_v1_destroy(params);
    }
    // A round trip makes the compositor handle all setup requests before the warm-up frames.
    Settle();
  }
  ~DirectPath() {
    // Proxies are destroyed in reverse order of creation, so buffers, viewports and sub-surfaces
    // go before the surfaces they refer to.
    for (auto it = proxies_.rbegin(); it != proxies_.rend(); ++it) wl_proxy_destroy(*it);
    wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }

  // The position is relative to the parent, so the window's x offset is taken off. For example,
  // window 1, layer 2 gives 680 − 500 = 180.
  void Frame(int n) {
    for (int w = 0; w < kWindows; ++w) {
      for (int l = 0; l < kLayersPerWindow; ++l) {
        const int i = w * kLayersPerWindow + l;
        const hwc_layer_1_t layer = Layer(buffers_.Of(w, l, n), w, l);
        wl_subsurface_set_position(subsurfaces_[i], layer.displayFrame.left - w * 500,
                                   layer.displayFrame.top);
        wl_subsurface_set_desync(subsurfaces_[i]);
        wl_surface_set_buffer_transform(surfaces_[i], 0);
        // i·3 + n % 3 follows the same order as Buffers::Of, so both paths show the same buffer
        // for a layer in frame n.
        wl_surface_attach(surfaces_[i], wl_buffers_[i * kBuffersPerLayer + n % kBuffersPerLayer], 0,
                          0);
        wl_surface_damage(surfaces_[i], 0, 0, 128, 96);
        wl_surface_commit(surfaces_[i]);
      }
      wl_surface_commit(parents_[w]);
      // One flush per window is counted inside the measured span, as the overview says.
      wl_display_flush(display_);
    }
  }
  // Returns false only when the round trip fails.
  bool Settle() { return wl_display_roundtrip(display_) >= 0; }

 private:
  template <typename T>
  T* Keep(T* proxy) {
    proxies_.push_back(reinterpret_cast<wl_proxy*>(proxy));
    return proxy;
  }
  template <typename T>
  static void Bind(wl_registry* registry, uint32_t name, const wl_interface* interface,
                   uint32_t version, T*& out) {
    out = static_cast<T*>(wl_registry_bind(registry, name, interface, version));
  }
  static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t) {
    auto* self = static_cast<DirectPath*>(data);
    const std::string i = interface;
    // Each interface is bound at a fixed version.
    if (i == "wl_compositor") Bind(registry, name, &wl_compositor_interface, 3, self->compositor_);
    if (i == "wl_subcompositor") {
      Bind(registry, name, &wl_subcompositor_interface, 1, self->subcompositor_);
    }
    if (i == "wp_viewporter") Bind(registry, name, &wp_viewporter_interface, 1, self->viewporter_);
    if (i == "zwp_linux_dmabuf_v1") {
      Bind(registry, name, &zwp_linux_dmabuf_v1_interface, 2, self->dmabuf_);
    }
    if (i == "zcr_remote_shell_v2") {
      Bind(registry, name, &zcr_remote_shell_v2_interface, 3, self->shell_);
    }
  }
  static void GlobalRemove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener = {.global = Global,
                                                             .global_remove = GlobalRemove};

  Buffers buffers_;
  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_subcompositor* subcompositor_ = nullptr;
  wp_viewporter* viewporter_ = nullptr;
  zwp_linux_dmabuf_v1* dmabuf_ = nullptr;
  zcr_remote_shell_v2* shell_ = nullptr;
  std::vector<wl_proxy*> proxies_;
  std::vector<wl_surface*> parents_;
  std::vector<wl_surface*> surfaces_;
  std::vector<wl_subsurface*> subsurfaces_;
  std::vector<wl_buffer*> wl_buffers_;
};

void BM_Frames(benchmark::State& state) {
  HostCompositor compositor;
  // The order of construction decides the client numbers that the request tally below relies on.
  ProcessorPath processors(compositor);  // client 0
  DirectPath direct(compositor);         // client 1
  // Only the processor path is checked; DirectPath has no ok().
  if (!processors.ok()) {
    state.SkipWithError("the platform did not start");
    return;
  }
  // n continues from the warm-up, so the measured frames carry on the buffer cycle without showing
  // a buffer twice in a row.
  int n = 0;
  for (; n < kWarmUpFrames; ++n) {
    processors.Frame(n);
    processors.Settle();
    direct.Frame(n);
    direct.Settle();
  }
  // Clearing here means the tallies cover only the measured iterations.
  compositor.ClearRequests();
  Totals p, d;
  // Each iteration times one processor frame, lets it settle, sleeps, and then does the same for
  // the direct path. Settle and sleep are outside Measure.
  for (auto _ : state) {
    p.Measure([&] { processors.Frame(n); });
    processors.Settle();
    Cadence();
    d.Measure([&] { direct.Frame(n); });
    direct.Settle();
    Cadence();
    ++n;
  }
  uint64_t requests[2] = {0, 0}, imports = 0;
  for (const auto& r : compositor.Requests()) {
    // Requests on wl_display, such as the syncs of round trips, are skipped, and so are clients
    // other than 0 and 1.
    if (r.interface == "wl_display" || r.client < 0 || r.client > 1) continue;
    ++requests[r.client];
    // Only client 0's create_immed requests count as imports, because the direct path imported its
    // buffers before the tally was cleared.
    if (r.client == 0) imports += r.Is("zwp_linux_buffer_params_v1", "create_immed");
  }
  // Both Totals run once per iteration, so p.frames equals d.frames.
  const double frames = p.frames;
  state.counters["processor_cpu_ns"] = p.cpu_ns / frames;
  state.counters["direct_cpu_ns"] = d.cpu_ns / frames;
  state.counters["processor_allocs"] = static_cast<double>(p.allocations) / frames;
  state.counters["direct_allocs"] = static_cast<double>(d.allocations) / frames;
  state.counters["processor_requests"] = static_cast<double>(requests[0]) / frames;
  state.counters["direct_requests"] = static_cast<double>(requests[1]) / frames;
  state.counters["imports"] = static_cast<double>(imports) / frames;
  // The ratios of this repetition: the report gives the median of the repetitions'.
  state.counters["cpu_ratio"] = p.cpu_ns / d.cpu_ns;
  // A zero denominator yields 0 instead of dividing by zero.
  state.counters["alloc_ratio"] =
      d.allocations > 0 ? static_cast<double>(p.allocations) / static_cast<double>(d.allocations)
                        : 0;
  state.counters["request_ratio"] =
      requests[1] > 0 ? static_cast<double>(requests[0]) / static_cast<double>(requests[1]) : 0;
}

// Each repetition runs kFrames iterations; only the aggregates of the 5 repetitions are reported.
BENCHMARK(BM_Frames)
    ->Iterations(kFrames)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// Keeps the median of each counter to print the ratios at the end.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Median counters are stored before the console printout. A later run with the same counter name
  // replaces the earlier value.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      for (const auto& [name, counter] : run.counters) values_[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns −1 for a counter never reported, so main's positivity check skips the summary if the
  // benchmark was skipped.
  double operator[](const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> values_;
};

std::string Fixed(double value) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f", value);
  return text;
}
// For example, 12345 ns becomes "12.3 us".
std::string Us(double ns) { return Fixed(ns / 1000) + " us"; }

}  // namespace

int main(int argc, char** argv) {
  // The platform's log lines would swamp the report.
  setenv("KEL_LOG_LEVEL", "6", 0);
  benchmark::Initialize(&argc, argv);
  MedianReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  // The summary is printed only when both CPU medians were reported and are positive.
  if (r["processor_cpu_ns"] > 0 && r["direct_cpu_ns"] > 0) {
    const std::string rounds = "(median of " + std::to_string(kRepetitions) + " rounds)";
    kel_bench::PrintRatio(
        "frame CPU, layer processors / direct requests", r["cpu_ratio"], "<=", 1.3,
        rounds + " [" + Us(r["processor_cpu_ns"]) + " / " + Us(r["direct_cpu_ns"]) + "]");
    printf("buffer imports per steady-state frame: %.2f (target 0)\n", r["imports"]);
    printf("requests per frame, layer processors / direct requests: %.2fx [%.1f / %.1f]\n",
           r["request_ratio"], r["processor_requests"], r["direct_requests"]);
    kel_bench::PrintRatio(
        "heap allocations per frame, layer processors / direct requests", r["alloc_ratio"], "<=", 1,
        "[" + Fixed(r["processor_allocs"]) + " / " + Fixed(r["direct_allocs"]) + "]");
  }
  benchmark::Shutdown();
  return 0;
}
