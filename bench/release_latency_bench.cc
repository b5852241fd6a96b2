// Release latency of the software-sync layer processor: from the reference compositor's release
// of an overlay buffer to Android's sync_wait on that layer's release fence returning, against a
// baseline that carries the same event the same way without the library: a bare libwayland
// client of the same compositor, whose own thread polls its connection, dispatches the release
// and advances a software sync timeline, on whose fence a waiter sleeps in sync_wait. Both ends
// are the same (the compositor's event, a waiter's wake), and so are the hops between them (a
// socket, a dispatching thread, a timeline), so the baseline moves with the machine as the path
// does.
//
// Two releases: an immediate_release event (sent when the next frame replaces the buffer), and
// a fenced release whose fence the compositor signals later (the dispatching thread watches it
// and then advances the timeline). The path and the baseline take turns sample by sample, in
// rounds; the rounds alternate between a quiet machine and one whose cores are all kept busy by
// spinning processes, and each ratio is the median of its rounds' ratios. The two ratios must
// mean the same: their quotient is printed with its target.
//
// Each latency is split where the timeline advanced (the time the sync library stamps on the
// fence's point): before it, the dispatching thread's wake-up, its loop and the listener (or the
// fence watcher); after it, the waiter's wake.
//
// Times are CLOCK_MONOTONIC. KEL_RELEASE_BENCH_ROUNDS sets the number of rounds of each kind
// (default 6), KEL_RELEASE_BENCH_SAMPLES the samples of each figure per round (default 60).

#include <benchmark/benchmark.h>
#include <cutils/properties_testing.h>
#include <fcntl.h>
#include <log/log_testing.h>
#include <poll.h>
#include <sync/sw_sync.h>
#include <sync/sync.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_hog.h"
#include "graphic_buffer.h"
#include "host_compositor.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "linux-explicit-synchronization-unstable-v1-client-protocol.h"
#include "platform_sync.h"
#include "ratio_reporter.h"
#include "sw_sync_layer_processor.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace {

using kel::testing::ExplicitRelease;
using kel::testing::GraphicBuffer;
using kel::testing::HostCompositor;
using kel_bench::Percentile;
using kel_bench::Rounds;

int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// When the fence's (single) point signalled, by the sync library's stamp; 0 when unknown.
int64_t SignalledAt(int fence) {
  struct sync_file_info* info = sync_file_info(fence);
  if (!info) return 0;
  int64_t at = 0;
  if (info->num_fences > 0 && info->status == 1) {
    at = static_cast<int64_t>(sync_get_fence_info(info)[0].timestamp_ns);
  }
  sync_file_info_free(info);
  return at;
}

// A thread that sleeps in sync_wait on each fence it is handed. Arm returns once the thread is
// asleep (the scheduler says so), so every sample starts from the same state.
class Waiter {
 public:
  Waiter() : thread_([this] { Run(); }) {
    while (tid_.load() == 0) std::this_thread::yield();
  }
  ~Waiter() {
    fence_.store(kStop);
    fence_.notify_one();
    thread_.join();
  }

  // Takes the fence.
  void Arm(int fence) {
    done_.store(false);
    entering_.store(false);
    fence_.store(fence);
    fence_.notify_one();
    while (!entering_.load()) std::this_thread::yield();
    while (!Asleep()) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // Waits for sync_wait to return: when it returned and when the fence's point signalled; both
  // 0 when the wait failed.
  struct Woken {
    int64_t returned = 0;
    int64_t signalled = 0;
  };
  Woken Done() {
    done_.wait(false);
    return woken_;
  }

 private:
  static constexpr int kNone = -1, kStop = -2;

  void Run() {
    tid_.store(static_cast<int>(syscall(SYS_gettid)));
    for (;;) {
      fence_.wait(kNone);
      const int fence = fence_.exchange(kNone);
      if (fence == kStop) return;
      entering_.store(true);
      const bool ok = sync_wait(fence, 5000) == 0;
      const int64_t returned = Now();
      woken_ = ok ? Woken{returned, SignalledAt(fence)} : Woken{};
      close(fence);
      done_.store(true);
      done_.notify_one();
    }
  }
  // The thread is blocked in the kernel.
  bool Asleep() const {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid_.load()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
  }

  std::atomic<int> fence_{kNone};
  std::atomic<bool> entering_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> tid_{0};
  Woken woken_;
  std::thread thread_;
};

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

// The path: the platform and one window whose software-sync processor shows two buffers in
// turn. Show() shows the next one and returns its release fence.
class ProcessorPath {
 public:
  explicit ProcessorPath(HostCompositor& compositor)
      : compositor_(compositor),
        buffers_{GraphicBuffer::Create({.id = 1, .width = 64, .height = 48}),
                 GraphicBuffer::Create({.id = 2, .width = 64, .height = 48})} {
    compositor_.ExportClientSocket();
    platform_ = std::make_unique<peloos::WaylandPlatform>();
    {
      std::lock_guard<std::mutex> lock(platform_->windowsLock);
      window_ = platform_->CreateWindow(1, "bench", "bench", {0, 0, 800, 600}, false, 1);
    }
    ok_ = window_ && Settle();
  }
  ~ProcessorPath() {
    window_.reset();
    platform_.reset();
    unsetenv("WAYLAND_SOCKET");
  }
  bool ok() const { return ok_; }

  int Show() {
    hwc_layer_1_t layer = Layer(*buffers_[shown_++ % 2]);
    window_->layerProcessor->process(&layer);
    window_->layerProcessor->processDone();
    return layer.releaseFenceFd;
  }
  // Every event the compositor sent so far has been handled.
  bool Settle() { return kel::testing::SyncPlatform(*platform_, compositor_, log_, marker_); }

 private:
  HostCompositor& compositor_;
  std::unique_ptr<GraphicBuffer> buffers_[2];
  android::log_testing::LogCapture log_;
  uint32_t marker_ = 0;
  std::unique_ptr<peloos::WaylandPlatform> platform_;
  std::shared_ptr<peloos::WaylandWindow> window_;
  int shown_ = 0;
  bool ok_ = false;
};

// The baseline: a plain client with one surface and two buffers, each commit asking for the
// buffer's release; its thread dispatches the connection and advances a timeline of its own to
// the released commit's point (after the release fence, when there is one, has signalled).
class BareClient {
 public:
  explicit BareClient(HostCompositor& compositor)
      : buffers_{GraphicBuffer::Create({.id = 101, .width = 64, .height = 48}),
                 GraphicBuffer::Create({.id = 102, .width = 64, .height = 48})},
        display_(wl_display_connect_to_fd(compositor.ConnectClient())),
        timeline_(sw_sync_timeline_create()) {
    if (!display_ || timeline_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    wl_display_roundtrip(display_);
    if (!compositor_ || !dmabuf_ || !sync_) return;
    surface_ = wl_compositor_create_surface(compositor_);
    for (int i = 0; i < 2; ++i) {
      const GraphicBuffer& b = *buffers_[i];
      auto* params = zwp_linux_dmabuf_v1_create_params(dmabuf_);
      zwp_linux_buffer_params_v1_add(params, b.fd(), 0, b.offset(0), b.stride(0), 0, 0);
      wl_buffers_[i] = zwp_linux_buffer_params_v1_create_immed(params, b.width(), b.height(),
                                                               kel::testing::kXrgb8888, 0);
      zwp_linux_buffer_params_v1_destroy(params);
    }
    ok_ = wl_display_roundtrip(display_) >= 0;
    thread_ = std::thread([this] { Loop(); });
  }
  ~BareClient() {
    if (thread_.joinable()) {
      const char c = 0;
      if (write(stop_[1], &c, 1) != 1) {
      }
      thread_.join();
    }
    for (auto& [fd, point] : fences_) close(fd);
    for (wl_buffer* b : wl_buffers_) {
      if (b) wl_buffer_destroy(b);
    }
    if (surface_) wl_surface_destroy(surface_);
    if (sync_) zwp_linux_explicit_synchronization_v1_destroy(sync_);
    if (dmabuf_) zwp_linux_dmabuf_v1_destroy(dmabuf_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
    if (timeline_ >= 0) close(timeline_);
  }
  bool ok() const { return ok_; }

  // Shows the next buffer; its release fence.
  int Show() {
    const unsigned point = ++issued_;
    const int fence = sw_sync_fence_create(timeline_, "bare", point);
    auto* surfaceSync = zwp_linux_explicit_synchronization_v1_get_synchronization(sync_, surface_);
    auto* release = zwp_linux_surface_synchronization_v1_get_release(surfaceSync);
    zwp_linux_buffer_release_v1_add_listener(release, &kReleaseListener, new Commit{this, point});
    wl_surface_attach(surface_, wl_buffers_[issued_ % 2], 0, 0);
    wl_surface_damage(surface_, 0, 0, 64, 48);
    wl_surface_commit(surface_);
    zwp_linux_surface_synchronization_v1_destroy(surfaceSync);
    wl_display_flush(display_);
    return fence;
  }
  // Every event the compositor sent before now has been handled by the client's thread.
  bool Settle() {
    std::atomic<bool> done{false};
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &kSyncListener, &done);
    wl_display_flush(display_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    wl_callback_destroy(callback);  // its done event, if late, is dropped
    return done.load();
  }

 private:
  // On the client's thread only.
  void AdvanceTo(unsigned point) {
    if (static_cast<int>(point - signalled_) > 0) {
      sw_sync_timeline_inc(timeline_, point - signalled_);
      signalled_ = point;
    }
  }

  void Loop() {
    const int fd = wl_display_get_fd(display_);
    std::vector<pollfd> fds;
    for (;;) {
      while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
      wl_display_flush(display_);
      fds.assign({{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}});
      for (const auto& [fence, point] : fences_) fds.push_back({fence, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 || fds[1].revents) {
        wl_display_cancel_read(display_);
        return;
      }
      if (fds[0].revents) {
        if (wl_display_read_events(display_) < 0) return;
      } else {
        wl_display_cancel_read(display_);
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        for (auto it = fences_.begin(); it != fences_.end(); ++it) {
          if (it->first != fds[i].fd) continue;
          AdvanceTo(it->second);
          close(it->first);
          fences_.erase(it);
          break;
        }
      }
      wl_display_dispatch_pending(display_);
    }
  }

  // A commit's release object's data.
  struct Commit {
    BareClient* client;
    unsigned point;
  };
  static void Released(void* data, zwp_linux_buffer_release_v1* release, std::optional<int> fence) {
    const std::unique_ptr<Commit> commit(static_cast<Commit*>(data));
    zwp_linux_buffer_release_v1_destroy(release);
    if (fence) {
      commit->client->fences_.emplace_back(*fence, commit->point);
    } else {
      commit->client->AdvanceTo(commit->point);
    }
  }
  static void FencedRelease(void* data, zwp_linux_buffer_release_v1* release, int32_t fence) {
    Released(data, release, fence);
  }
  static void ImmediateRelease(void* data, zwp_linux_buffer_release_v1* release) {
    Released(data, release, std::nullopt);
  }
  static constexpr zwp_linux_buffer_release_v1_listener kReleaseListener = {
      .fenced_release = FencedRelease, .immediate_release = ImmediateRelease};

  static void SyncDone(void* data, wl_callback*, uint32_t) {
    static_cast<std::atomic<bool>*>(data)->store(true);
  }
  static constexpr wl_callback_listener kSyncListener = {.done = SyncDone};

  static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t) {
    auto* self = static_cast<BareClient*>(data);
    const std::string i = interface;
    if (i == "wl_compositor") {
      self->compositor_ = static_cast<wl_compositor*>(
          wl_registry_bind(registry, name, &wl_compositor_interface, 3));
    } else if (i == "zwp_linux_dmabuf_v1") {
      self->dmabuf_ = static_cast<zwp_linux_dmabuf_v1*>(
          wl_registry_bind(registry, name, &zwp_linux_dmabuf_v1_interface, 2));
    } else if (i == "zwp_linux_explicit_synchronization_v1") {
      self->sync_ = static_cast<zwp_linux_explicit_synchronization_v1*>(
          wl_registry_bind(registry, name, &zwp_linux_explicit_synchronization_v1_interface, 2));
    }
  }
  static void GlobalRemove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kRegistryListener = {.global = Global,
                                                             .global_remove = GlobalRemove};

  std::unique_ptr<GraphicBuffer> buffers_[2];
  wl_display* display_;
  int timeline_;
  int stop_[2] = {-1, -1};
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  zwp_linux_dmabuf_v1* dmabuf_ = nullptr;
  zwp_linux_explicit_synchronization_v1* sync_ = nullptr;
  wl_surface* surface_ = nullptr;
  wl_buffer* wl_buffers_[2] = {nullptr, nullptr};
  unsigned issued_ = 0;
  // The client's thread's own:
  unsigned signalled_ = 0;
  std::vector<std::pair<int, unsigned>> fences_;  // release fences watched, with their points
  std::thread thread_;
  bool ok_ = false;
};

// One side of the comparison: shows a frame and settles, the way each of the two does it.
struct Side {
  const char* name;
  std::function<int()> show;
  std::function<bool()> settle;
};

// The figures of one sample, named "<kind> <side>" ("immediate path", "fenced bare", ...), with
// the part before the timeline advanced as "... to advance".
void Record(Rounds& rounds, const std::string& figure, int64_t start, const Waiter::Woken& woken) {
  rounds.Add(figure, static_cast<double>(woken.returned - start));
  if (woken.signalled >= start && woken.signalled <= woken.returned) {
    rounds.Add(figure + " to advance", static_cast<double>(woken.signalled - start));
  }
}

struct Bench {
  HostCompositor& compositor;
  Waiter& waiter;
  int timeline;  // the bare increment's own
  unsigned point = 0;
  std::string error;

  // An immediate release: the next frame replaces the buffer whose fence the waiter holds.
  bool Immediate(Side& side, int& pending, Rounds& rounds) {
    compositor.SetExplicitRelease(ExplicitRelease::kImmediate, std::nullopt);
    waiter.Arm(pending);
    pending = side.show();
    const Waiter::Woken woken = waiter.Done();
    const int64_t start = compositor.GetReleaseStats().last_release_ns;
    if (woken.returned == 0 || start == 0) {
      error = std::string("the immediate release did not arrive (") + side.name + ")";
      return false;
    }
    Record(rounds, std::string("immediate ") + side.name, start, woken);
    return true;
  }
  // A fenced release: the report arrives first; the waiter waits for the compositor's fence.
  bool Fenced(Side& side, int& pending, Rounds& rounds) {
    compositor.SetExplicitRelease(ExplicitRelease::kFenced, std::nullopt);
    waiter.Arm(pending);
    pending = side.show();
    if (!side.settle()) {
      error = std::string("the fenced release did not arrive (") + side.name + ")";
      return false;
    }
    // The dispatching thread back asleep, watching the fence.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    compositor.SignalReleaseFences();
    const Waiter::Woken woken = waiter.Done();
    const int64_t start = compositor.GetReleaseStats().last_signal_ns;
    if (woken.returned == 0 || start == 0) {
      error = std::string("the fenced release did not signal (") + side.name + ")";
      return false;
    }
    Record(rounds, std::string("fenced ") + side.name, start, woken);
    return true;
  }
  // The wake alone: a bare timeline increment to sync_wait returning.
  bool Increment(Rounds& rounds) {
    waiter.Arm(sw_sync_fence_create(timeline, "increment", ++point));
    const int64_t start = Now();
    sw_sync_timeline_inc(timeline, 1);
    const Waiter::Woken woken = waiter.Done();
    if (woken.returned == 0) {
      error = "the bare increment did not signal";
      return false;
    }
    rounds.Add("increment", static_cast<double>(woken.returned - start));
    return true;
  }
};

void PrintFigures(const char* machine, const Rounds& r) {
  auto us = [&](const std::string& figure, double p) {
    return Percentile(r.Samples(figure), p) / 1000;
  };
  std::printf("%s (%d rounds):\n", machine, r.count());
  for (const char* kind : {"immediate", "fenced"}) {
    for (const char* side : {"path", "bare"}) {
      const std::string f = std::string(kind) + " " + side;
      std::printf(
          "  %-9s %-4s median %6.1f us, p99 %7.1f us; until the timeline advanced %6.1f us, "
          "then the waiter's wake %6.1f us\n",
          kind, side, r.Median(f) / 1000, us(f, 0.99), r.Median(f + " to advance") / 1000,
          (r.Median(f) - r.Median(f + " to advance")) / 1000);
    }
  }
  std::printf("  a bare timeline increment to sync_wait returning: median %.1f us, p99 %.1f us\n",
              r.Median("increment") / 1000, us("increment", 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // for its flags' sake; the rounds are run here
  const int kRounds = std::max(EnvInt("KEL_RELEASE_BENCH_ROUNDS", 6), kel_bench::kMinRounds);
  const int kSamples = EnvInt("KEL_RELEASE_BENCH_SAMPLES", 60);
  android::log_testing::LogCapture log;
  android::properties_testing::ScopedProperty swSync("debug.kel.hwc.sw_sync", "true");
  kel::testing::HostCompositorOptions options;
  options.release_fence_delay.reset();  // fenced releases wait for SignalReleaseFences
  auto compositor = std::make_unique<HostCompositor>(options);
  int code = 0;
  {
    // The platform is the compositor's latest client, to which the markers of Settle go.
    BareClient bare(*compositor);
    ProcessorPath processors(*compositor);
    if (!processors.ok() || !bare.ok()) {
      std::fprintf(stderr, "release_latency_bench: the %s did not start\n",
                   processors.ok() ? "bare client" : "platform");
      return 1;
    }
    Side sides[2] = {
        {"path", [&] { return processors.Show(); }, [&] { return processors.Settle(); }},
        {"bare", [&] { return bare.Show(); }, [&] { return bare.Settle(); }},
    };
    int pending[2] = {sides[0].show(), sides[1].show()};
    Waiter waiter;
    const int timeline = sw_sync_timeline_create();
    Bench bench{*compositor, waiter, timeline, 0, ""};
    Rounds quiet, busy;
    bool ok = true;
    // Quiet and busy rounds alternate, so a load that comes and goes beside the benchmark
    // falls on both alike.
    for (int round = 0; ok && round < 2 * kRounds; ++round) {
      const bool loaded = round % 2 == 1;
      std::optional<kel_bench::CpuHog> hog;
      if (loaded) hog.emplace();
      Rounds& rounds = loaded ? busy : quiet;
      for (int i = 0; ok && i < kSamples; ++i) {
        // Each side goes first every other time.
        for (int turn = 0; ok && turn < 2; ++turn) {
          const int s = (i + turn) % 2;
          ok = bench.Immediate(sides[s], pending[s], rounds);
        }
        for (int turn = 0; ok && turn < 2; ++turn) {
          const int s = (i + turn) % 2;
          ok = bench.Fenced(sides[s], pending[s], rounds);
        }
        ok = ok && bench.Increment(rounds);
      }
      rounds.EndRound();
    }
    for (int fence : pending) close(fence);
    close(timeline);
    if (!ok) {
      std::fprintf(stderr, "release_latency_bench: %s\n", bench.error.c_str());
      code = 1;
    } else {
      std::printf(
          "Release latency: the compositor's release to Android's sync_wait returning (path), "
          "against the same release carried by a bare libwayland client (bare).\n");
      PrintFigures("quiet", quiet);
      PrintFigures("both cores busy", busy);
      for (const char* kind : {"immediate", "fenced"}) {
        const std::string path = std::string(kind) + " path", base = std::string(kind) + " bare";
        const double q = quiet.MedianRatio(path, base), b = busy.MedianRatio(path, base);
        kel_bench::PrintRatio(std::string(kind) + " release / bare client, quiet", q, "<=", 2);
        kel_bench::PrintRatio(std::string(kind) + " release / bare client, both cores busy", b,
                              "<=", 2);
        kel_bench::PrintRatio(
            std::string(kind) + " ratio, busy against quiet (the larger over the smaller)",
            std::max(q, b) / std::min(q, b), "<=", 1.5);
      }
    }
  }
  compositor.reset();
  benchmark::Shutdown();
  return code;
}
