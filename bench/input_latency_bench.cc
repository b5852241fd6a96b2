// Latency of one pointer motion from the host compositor to Android: the reference compositor
// sends wl_pointer.motion to wayland.kel, whose pointer writes the records into the input queue,
// and Android's reader, in a process of its own and asleep on the queue's event flag, holds them;
// against a baseline in the same run: the same motion event sent by the same compositor, through
// libwayland, to a listener of a plain client that only records the time. The two take turns
// event by event, each starting from sleep (the reader in its futex wait, the baseline client in
// its poll), so both see the same machine.
//
// Latency: from just before the compositor is asked to send the event to the moment the record
// is held (the reader's clock reading after its read) or the listener runs (CLOCK_MONOTONIC,
// shared by the processes). The events come in rounds; the ratio is the median of the rounds'.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <log/log_testing.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <vendor/kel/display/1.0/IKelDisplay.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_compositor.h"
#include "input_reader.h"
#include "platform_sync.h"
#include "ratio_reporter.h"
#include "seat_input.h"
#include "wayland_platform.h"

namespace {

using kel_bench::Percentile;

constexpr int kRounds = 5;
constexpr int kEventsPerRound = 400;

int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The baseline: a client of its own whose pointer listener records when motion arrives; its
// thread sleeps in poll between events.
class BaselineClient {
 public:
  explicit BaselineClient(int fd) : display_(wl_display_connect_to_fd(fd)) {
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registry_listener_, this);
    wl_display_roundtrip(display_);
    if (seat_) {
      pointer_ = wl_seat_get_pointer(seat_);
      wl_pointer_add_listener(pointer_, &pointer_listener_, this);
    }
    wl_display_roundtrip(display_);
    pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~BaselineClient() {
    if (thread_.joinable()) {
      char c = 0;
      if (write(stop_[1], &c, 1) != 1) {
      }
      thread_.join();
    }
    if (pointer_) wl_pointer_destroy(pointer_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
  }
  bool ok() const { return pointer_ != nullptr; }
  // The time the next motion arrives; 0 when none within a second.
  int64_t WaitForMotion() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int64_t got;
    while ((got = got_.exchange(0)) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return 0;
      got_.wait(0);
    }
    return got;
  }

 private:
  void Loop() {
    const int fd = wl_display_get_fd(display_);
    while (true) {
      while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
      wl_display_flush(display_);
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) {
        wl_display_cancel_read(display_);
        return;
      }
      if (wl_display_read_events(display_) < 0) return;
      wl_display_dispatch_pending(display_);
    }
  }
  static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t) {
    auto* self = static_cast<BaselineClient*>(data);
    if (std::string(interface) == "wl_seat" && !self->seat_) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 4));
    }
  }
  static void GlobalRemove(void*, wl_registry*, uint32_t) {}
  static void Enter(void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t) {}
  static void Leave(void*, wl_pointer*, uint32_t, wl_surface*) {}
  static void Motion(void* data, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {
    auto* self = static_cast<BaselineClient*>(data);
    self->got_.store(Now());
    self->got_.notify_one();
  }
  static void Button(void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void Axis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}

  static constexpr wl_registry_listener registry_listener_ = {.global = Global,
                                                              .global_remove = GlobalRemove};
  static constexpr wl_pointer_listener pointer_listener_ = {
      .enter = Enter,
      .leave = Leave,
      .motion = Motion,
      .button = Button,
      .axis = Axis,
      .frame = nullptr,
      .axis_source = nullptr,
      .axis_stop = nullptr,
      .axis_discrete = nullptr,
      .axis_value120 = nullptr,
  };

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_pointer* pointer_ = nullptr;
  int stop_[2] = {-1, -1};
  std::atomic<int64_t> got_{0};
  std::thread thread_;
};

// The received time of a reader line ("... got=<ns>"), 0 when it has none.
int64_t GotTime(const std::string& line) {
  const size_t at = line.rfind(" got=");
  return at == std::string::npos ? 0 : std::stoll(line.substr(at + 5));
}

kel_bench::Rounds gRounds;

void BM_PointerMotionLatency(benchmark::State& state) {
  android::log_testing::LogCapture log;
  auto compositor = std::make_unique<kel::testing::HostCompositor>();
  const int platform_client = compositor->ExportClientSocket();
  auto platform = std::make_unique<peloos::WaylandPlatform>();
  auto display = vendor::kel::display::V1_0::IKelDisplay::getService("default");
  if (!display || !log.WaitFor("wayland.kel", "android input thread is ready.")) {
    state.SkipWithError("the platform did not start");
    return;
  }
  auto queue = kel::testing::FetchInputQueue();
  if (!queue) {
    state.SkipWithError("no queue");
    return;
  }
  kel::testing::ReaderProcess reader(KEL_INPUT_READER_PROGRAM, *queue, {.stamp = true});
  if (!reader.WaitReady()) {
    state.SkipWithError("the reader did not start");
    return;
  }
  display->updateWindowState(1, 0, "bench", "bench", 0, 0, 800, 600, false, 1);
  display->updateWindowStateDone();
  uint32_t marker = 0;
  kel::testing::SyncPlatform(*platform, *compositor, log, marker);
  kel::testing::SeatInput seat(*compositor, platform_client);
  reader.ReadEvents(2);  // Num Lock
  seat.PointerEnter("ostrel.kel.1", 100, 100);
  reader.ReadEvents(3);

  BaselineClient baseline(compositor->ConnectClient());
  const int baseline_client = compositor->ClientCount() - 1;
  if (!baseline.ok()) {
    state.SkipWithError("the baseline client did not start");
    return;
  }
  kel::testing::SeatInput baseline_seat(*compositor, baseline_client);

  int x = 100, events = 0;
  for (auto _ : state) {
    // Both sides asleep: the reader on the flag, the baseline client in poll.
    if (!reader.WaitAsleep()) {
      state.SkipWithError("the reader did not go to sleep");
      break;
    }
    x = x == 100 ? 101 : 100;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    int64_t sent = Now();
    baseline_seat.PointerMotion(x, 100);
    const int64_t base_got = baseline.WaitForMotion();

    if (!reader.WaitAsleep()) {
      state.SkipWithError("the reader did not go to sleep");
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const int64_t sent_platform = Now();
    seat.PointerMotion(x, 100);
    std::optional<std::string> motion = reader.ReadLine();  // REL_X, then SYN_REPORT
    std::optional<std::string> syn = reader.ReadLine();
    if (!motion || !syn || base_got == 0) {
      state.SkipWithError("an event did not arrive");
      break;
    }
    const double platform_ns = static_cast<double>(GotTime(*motion) - sent_platform);
    const double baseline_ns = static_cast<double>(base_got - sent);
    gRounds.Add("platform", platform_ns);
    gRounds.Add("baseline", baseline_ns);
    if (++events % kEventsPerRound == 0) gRounds.EndRound();
    state.SetIterationTime(platform_ns / 1e9);
  }
  platform.reset();
  compositor.reset();
}
BENCHMARK(BM_PointerMotionLatency)
    ->UseManualTime()
    ->Iterations(kRounds* kEventsPerRound)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (gRounds.count() == 0) return 1;
  const std::vector<double> platform = gRounds.Samples("platform");
  const std::vector<double> baseline = gRounds.Samples("baseline");
  printf(
      "pointer motion, compositor to Android's reader in another process: median %.1f us, "
      "p99 %.1f us (%zu events)\n",
      gRounds.Median("platform") / 1000, Percentile(platform, 0.99) / 1000, platform.size());
  printf("same event through libwayland to a recording listener: median %.1f us, p99 %.1f us\n",
         gRounds.Median("baseline") / 1000, Percentile(baseline, 0.99) / 1000);
  kel_bench::PrintRatio("median latency / baseline", gRounds.MedianRatio("platform", "baseline"),
                        "<=", 2, "(median of " + std::to_string(gRounds.count()) + " rounds)");
  printf("p99 latency / baseline p99: %.2fx\n",
         Percentile(platform, 0.99) / Percentile(baseline, 0.99));
  return 0;
}
