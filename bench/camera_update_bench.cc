// A camera firmware update of a 32 MiB image through an emulated camera under the real libusb:
// the CPU time the daemon's threads spend per MiB sent, against reading the same file in the same
// pieces and hashing it with MD5 in the same run; and the transfer rate, which the emulated link
// sets (the daemon's threads are idle most of the transfer).
//
// Every MiB goes out as some 2050 bulk transfers of at most 512 bytes (the wire protocol's
// pieces), each one a synchronous libusb transfer with its own time-out, whose completion the USB
// event loop also wakes for: that per-transfer cost is the link's, whatever the daemon does, and
// under umockdev's emulated usbfs (every request carried over a socket to the emulation) it is a
// few hundred microseconds. This program wraps the libusb calls the daemon makes and counts the
// CPU time the daemon's threads spend in them; the daemon's own CPU time is its threads' time
// outside libusb. All the figures are printed.
//
// Run under umockdev-wrapper: umockdev-wrapper build/bench/camera_update_bench
// KEL_CAMERA_UPDATE_BENCH_MIB sets another image size. KEL_BUSY_REAP_HOLD_US sets how long the
// emulation holds an idle reap while the link is busy (100 us by default): it sets the link's
// pace, and the daemon's CPU time per MiB follows it, as the USB event loop wakes once per held
// reap besides once per completed transfer.
#include <base/logging.h>
#include <base/md5.h>
#include <base/test/task_environment.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "firmware_update.h"
#include "libusb_wrapper.h"
#include "ratio_reporter.h"

namespace {

constexpr uint8_t kCamera = 5;
constexpr double kMiB = 1024.0 * 1024.0;

std::set<int> Threads() {
  std::set<int> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') tids.insert(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return tids;
}

// Nanoseconds the thread has run, as the scheduler counts them.
uint64_t ThreadCpuNs(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

// The threads that are not the daemon's (the emulated world's and this program's own), fixed
// before the daemon starts.
std::set<int>* g_outside = nullptr;
std::atomic<uint64_t> g_link_transfers{0};
std::atomic<uint64_t> g_event_turns{0};  // returns of the USB event loop's libusb call

uint64_t CpuNs(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A daemon thread that calls libusb: the CPU time it has spent there. A call may last long (the
// event loop waits in one), so the time of a call in progress is read from the thread's clock.
struct LinkThread {
  clockid_t clock;
  std::atomic<bool> in_call{false};
  std::atomic<uint64_t> entered{0};
  std::atomic<uint64_t> done_ns{0};
};
std::mutex g_link_lock;
std::vector<LinkThread*>& LinkThreads() {
  static auto* threads = new std::vector<LinkThread*>;  // the threads outlive main's end
  return *threads;
}

LinkThread* ThisLinkThread() {
  thread_local LinkThread* me = [] {
    auto* thread = new LinkThread;
    pthread_getcpuclockid(pthread_self(), &thread->clock);
    std::lock_guard<std::mutex> lock(g_link_lock);
    LinkThreads().push_back(thread);
    return thread;
  }();
  return me;
}

// CPU time the daemon's threads have spent in libusb so far, that is, on the link.
uint64_t LinkNs() {
  std::lock_guard<std::mutex> lock(g_link_lock);
  uint64_t total = 0;
  for (LinkThread* thread : LinkThreads()) {
    total += thread->done_ns.load();
    if (thread->in_call.load()) total += CpuNs(thread->clock) - thread->entered.load();
  }
  return total;
}

bool OnDaemonThread() {
  thread_local int daemon = -1;
  if (daemon < 0) {
    if (!g_outside) return false;  // not known yet: the daemon has not started
    daemon = g_outside->count(static_cast<int>(syscall(SYS_gettid))) ? 0 : 1;
  }
  return daemon == 1;
}

// Runs a libusb call, counting the CPU time the daemon's threads spend in it (once, when libusb
// calls itself).
thread_local int t_link_depth = 0;

template <typename Next, typename... Args>
auto OnLink(Next next, Args... args) {
  int& depth = t_link_depth;  // one for every wrapped call: libusb calls itself through them
  if (depth > 0 || !OnDaemonThread()) return next(args...);
  LinkThread* me = ThisLinkThread();
  ++depth;
  me->entered = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  me->in_call = true;
  const auto result = next(args...);
  const uint64_t spent = CpuNs(CLOCK_THREAD_CPUTIME_ID) - me->entered;
  // A reader in between these two counts this call twice: a benchmark can live with that instant.
  me->done_ns += spent;
  me->in_call = false;
  --depth;
  return result;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The libusb calls the daemon makes, wrapped here: each passes straight on.
extern "C" int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                    unsigned char* data, int length, int* transferred,
                                    unsigned int timeout) {
  static auto next = Next<decltype(&libusb_bulk_transfer)>("libusb_bulk_transfer");
  g_link_transfers.fetch_add(1, std::memory_order_relaxed);
  return OnLink(next, handle, endpoint, data, length, transferred, timeout);
}

extern "C" int libusb_submit_transfer(libusb_transfer* transfer) {
  static auto next = Next<decltype(&libusb_submit_transfer)>("libusb_submit_transfer");
  return OnLink(next, transfer);
}

extern "C" int libusb_handle_events_timeout(libusb_context* context, timeval* tv) {
  static auto next = Next<decltype(&libusb_handle_events_timeout)>("libusb_handle_events_timeout");
  g_event_turns.fetch_add(1, std::memory_order_relaxed);
  return OnLink(next, context, tv);
}

extern "C" int libusb_handle_events_timeout_completed(libusb_context* context, timeval* tv,
                                                      int* completed) {
  static auto next = Next<decltype(&libusb_handle_events_timeout_completed)>(
      "libusb_handle_events_timeout_completed");
  return OnLink(next, context, tv, completed);
}

namespace {

struct Bench {
  std::string dir;
  std::string image_path;
  std::string image;
  // The emulated world first: its threads are not the daemon's.
  camera_sim::Simulator sim{[] {
    camera_sim::Simulator::Options options;
    if (const char* hold = std::getenv("KEL_BUSY_REAP_HOLD_US")) {
      options.busy_reap_hold = std::chrono::microseconds(std::atoi(hold));
    }
    return options;
  }()};
  std::set<int> outside;
  std::unique_ptr<base::test::TaskEnvironment> tasks;
  std::unique_ptr<LibusbWrapper> wrapper;

  std::mutex mutex;
  std::condition_variable changed;
  int status = 0;

  // The process's CPU time (threads that have ended included) less that of the emulated world's
  // threads and this program's own.
  uint64_t DaemonCpuNs() {
    uint64_t total = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
    for (int tid : outside) total -= ThreadCpuNs(tid);
    return total;
  }
};
Bench* g_bench = nullptr;

void BM_ReadAndMd5(benchmark::State& state) {
  const std::string& path = g_bench->image_path;
  std::vector<char> buffer(kOtaChunkSize);
  size_t bytes = 0;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the image");
      break;
    }
    base::MD5Context md5;
    for (;;) {
      ssize_t count = read(fd, buffer.data(), buffer.size());
      if (count <= 0) break;
      base::MD5Update(&md5, std::string_view(buffer.data(), static_cast<size_t>(count)));
      bytes += static_cast<size_t>(count);
    }
    base::MD5Digest digest;
    base::MD5Final(&digest, &md5);
    benchmark::DoNotOptimize(digest);
    close(fd);
  }
  state.counters["cpu_s_per_MiB"] = benchmark::Counter(
      static_cast<double>(bytes) / kMiB, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FirmwareUpdate(benchmark::State& state) {
  Bench& bench = *g_bench;
  double cpu_s = 0, link_s = 0, wall_s = 0, mib = 0, transfers = 0, turns = 0;
  for (auto _ : state) {
    {
      std::ofstream(bench.image_path, std::ios::binary) << bench.image;  // deleted by each update
      std::lock_guard<std::mutex> lock(bench.mutex);
      bench.status = 0;
    }
    const uint64_t cpu_before = bench.DaemonCpuNs();
    const uint64_t link_before = LinkNs();
    const uint64_t transfers_before = g_link_transfers.load();
    const uint64_t turns_before = g_event_turns.load();
    const auto start = std::chrono::steady_clock::now();
    if (!bench.wrapper->UpdateCameraFirmware(kCamera, bench.image_path, 0)) {
      state.SkipWithError("no camera");
      break;
    }
    int status;
    {
      std::unique_lock<std::mutex> lock(bench.mutex);
      bench.changed.wait(lock, [&] { return bench.status >= 7; });
      status = bench.status;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(bench.DaemonCpuNs() - cpu_before) / 1e9;
    const double link = static_cast<double>(LinkNs() - link_before) / 1e9;
    transfers += static_cast<double>(g_link_transfers.load() - transfers_before);
    turns += static_cast<double>(g_event_turns.load() - turns_before);
    if (status != 7) {
      state.SkipWithError("the update failed");
      break;
    }
    state.SetIterationTime(cpu);
    cpu_s += cpu;
    link_s += link;
    wall_s += wall;
    mib += static_cast<double>(bench.image.size()) / kMiB;
  }
  state.counters["cpu_s_per_MiB"] = mib > 0 ? cpu_s / mib : 0;
  state.counters["own_cpu_s_per_MiB"] = mib > 0 ? (cpu_s - link_s) / mib : 0;
  state.counters["link_us_per_transfer"] = transfers > 0 ? link_s * 1e6 / transfers : 0;
  state.counters["turns_per_transfer"] = transfers > 0 ? turns / transfers : 0;
  state.counters["MiB_per_s"] = wall_s > 0 ? mib / wall_s : 0;
  state.counters["daemon_busy"] = wall_s > 0 ? cpu_s / wall_s : 0;
}

BENCHMARK(BM_ReadAndMd5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirmwareUpdate)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  int mib = 32;
  if (const char* text = std::getenv("KEL_CAMERA_UPDATE_BENCH_MIB")) mib = std::atoi(text);
  Bench bench;
  if (!camera_sim::Simulator::InMockEnvironment()) {
    std::fprintf(stderr, "run under umockdev-wrapper: umockdev-wrapper %s\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/camera_update_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  bench.dir = dir;
  bench.image_path = bench.dir + "/fw.img";
  bench.image.resize(static_cast<size_t>(mib) * 1024 * 1024);
  std::mt19937 random(17);
  for (char& byte : bench.image) byte = static_cast<char>(random());
  std::ofstream(bench.image_path, std::ios::binary) << bench.image;

  auto sim_camera = bench.sim.Plug(camera_sim::DeviceModel::Camera(), kCamera);
  bench.outside = Threads();
  g_outside = &bench.outside;
  bench.tasks = std::make_unique<base::test::TaskEnvironment>("camera_update_bench");
  bench.wrapper = std::make_unique<LibusbWrapper>(DeviceStatusCallback());
  bench.wrapper->SetUpdateStatusCallback(UpdateStatusCallback([&](int status, uint8_t, double) {
    // Runs on the daemon's threads: only the end of an update wakes the waiting benchmark, so
    // that the progress reports do not add this program's wake-ups to the daemon's time.
    if (status < 7) return;
    std::lock_guard<std::mutex> lock(bench.mutex);
    bench.status = status;
    bench.changed.notify_all();
  }));
  std::shared_ptr<PeloUsbDevice> camera;
  sim_camera->WaitUntil([&](const camera_sim::SimDevice& d) {
    camera = bench.wrapper->FindDevice(kCamera);
    return camera && d.PendingInTransfers() == 1;
  });
  if (!camera) {
    std::fprintf(stderr, "the emulated camera was not attached\n");
    return 1;
  }
  camera.reset();
  g_bench = &bench;
  kel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double baseline = reporter.Value("BM_ReadAndMd5:cpu_s_per_MiB");
  const double daemon = reporter.Value("BM_FirmwareUpdate/iterations:1/manual_time:cpu_s_per_MiB");
  const double rate = reporter.Value("BM_FirmwareUpdate/iterations:1/manual_time:MiB_per_s");
  const double busy = reporter.Value("BM_FirmwareUpdate/iterations:1/manual_time:daemon_busy");
  const double own = reporter.Value("BM_FirmwareUpdate/iterations:1/manual_time:own_cpu_s_per_MiB");
  const double per_transfer =
      reporter.Value("BM_FirmwareUpdate/iterations:1/manual_time:link_us_per_transfer");
  const double turns =
      reporter.Value("BM_FirmwareUpdate/iterations:1/manual_time:turns_per_transfer");
  if (baseline > 0 && daemon > 0) {
    std::printf(
        "daemon CPU time per MiB sent, libusb included (%.0f ms/MiB, %.0f us per bulk transfer "
        "in libusb and the emulated usbfs) / reading and MD5 of the same file: "
        "%.2fx\n",
        daemon * 1e3, per_transfer, daemon / baseline);
    std::printf(
        "daemon CPU time per MiB sent outside libusb (%.2f ms/MiB) / reading "
        "and MD5 of the same file (%.2f ms/MiB): %.2fx (target <= 2x)\n",
        own * 1e3, baseline * 1e3, own / baseline);
  }
  if (rate > 0) {
    std::printf(
        "transfer rate: %.2f MiB/s (%d MiB image); the daemon's threads were busy %.0f%% "
        "of it, the rest is the emulated link; the USB event loop turned %.1f times per "
        "transfer\n",
        rate, mib, busy * 100, turns);
  }
  bench.wrapper.reset();
  bench.tasks.reset();
  unlink(bench.image_path.c_str());
  rmdir(bench.dir.c_str());
  benchmark::Shutdown();
  return 0;
}
