// A camera firmware update through an emulated camera under the real libusb: the CPU time the
// daemon spends per MiB sent (the whole process, less the emulated world's threads and this
// program's own), against a bare sender in the same run that moves the same image the same way
// and nothing else: it reads the file in 4070-byte pieces, hashes it with MD5 and sends the same
// packets (the transfer header, the data chunks, the digest), each as a 4-byte length and
// 512-byte bulk transfers, through the same libusb, device handle and emulated camera. The two
// take turns, round by round; the ratio is the median of the rounds'.
//
// Every MiB goes out as some 2050 bulk transfers of at most 512 bytes (the wire protocol's
// pieces), each one a synchronous libusb transfer with its own time-out, whose completion the USB
// event loop also wakes for: under umockdev's emulated usbfs (every request carried over a socket
// to the emulation) a transfer costs a few hundred microseconds of the caller's CPU, the same for
// both sides. This program wraps the libusb calls and counts the CPU time spent in them; the CPU
// time outside libusb is printed beside the ratio (the daemon's own work per MiB), and so is
// reading and hashing the file alone, as information.
//
// Run under umockdev-wrapper: umockdev-wrapper build/bench/camera_update_bench
// KEL_CAMERA_UPDATE_BENCH_MIB sets the image size of each update (default 2), and
// KEL_CAMERA_UPDATE_BENCH_ROUNDS the rounds (default 5, at least 5). KEL_BUSY_REAP_HOLD_US sets
// how long the emulation holds an idle reap while the link is busy (100 us by default): it sets
// the link's pace, and the CPU time per MiB outside libusb follows it, as the USB event loop
// wakes once per held reap besides once per completed transfer.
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
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_sim.h"
#include "firmware_update.h"
#include "libusb_wrapper.h"
#include "pelo_usb.pb.h"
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

// What one run of either side cost.
struct Figures {
  double cpu_s = 0;   // the whole process less the emulated world and this program's thread
  double link_s = 0;  // of that, in libusb calls
  double wall_s = 0;
  double transfers = 0;
  double turns = 0;  // returns of the USB event loop's libusb call
};

// Runs fn (which must block until its side is done) and measures it.
template <typename Fn>
Figures Measure(Bench& bench, Fn&& fn) {
  Figures f;
  const uint64_t cpu_before = bench.DaemonCpuNs();
  const uint64_t link_before = LinkNs();
  const uint64_t transfers_before = g_link_transfers.load();
  const uint64_t turns_before = g_event_turns.load();
  const auto start = std::chrono::steady_clock::now();
  if (!fn()) return Figures();
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu_s = static_cast<double>(bench.DaemonCpuNs() - cpu_before) / 1e9;
  f.link_s = static_cast<double>(LinkNs() - link_before) / 1e9;
  f.transfers = static_cast<double>(g_link_transfers.load() - transfers_before);
  f.turns = static_cast<double>(g_event_turns.load() - turns_before);
  return f;
}

// The daemon's update of the image; false when it did not succeed.
bool Update(Bench& bench) {
  std::ofstream(bench.image_path, std::ios::binary) << bench.image;  // deleted by each update
  {
    std::lock_guard<std::mutex> lock(bench.mutex);
    bench.status = 0;
  }
  if (!bench.wrapper->UpdateCameraFirmware(kCamera, bench.image_path, 0)) return false;
  std::unique_lock<std::mutex> lock(bench.mutex);
  bench.changed.wait(lock, [&] { return bench.status >= 7; });
  return bench.status == 7;
}

// One packet as the wire carries it: its length, big-endian, then 512-byte pieces.
bool SendPacket(libusb_device_handle* handle, uint8_t endpoint, const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  unsigned char header[4] = {static_cast<unsigned char>(n >> 24),
                             static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  int sent = 0;
  if (libusb_bulk_transfer(handle, endpoint, header, 4, &sent, 5000) != 0 || sent != 4) {
    return false;
  }
  unsigned char piece[512];
  for (size_t at = 0; at < payload.size(); at += sizeof(piece)) {
    const int length = static_cast<int>(std::min(sizeof(piece), payload.size() - at));
    std::memcpy(piece, payload.data() + at, static_cast<size_t>(length));
    if (libusb_bulk_transfer(handle, endpoint, piece, length, &sent, 5000) != 0 || sent != length) {
      return false;
    }
  }
  return true;
}

bool SendOta(libusb_device_handle* handle, uint8_t endpoint, pelo_usb::pb::OTA ota) {
  pelo_usb::pb::UsbEventPacket packet;
  packet.mutable_device_control()->mutable_ota()->Swap(&ota);
  return SendPacket(handle, endpoint, packet.SerializeAsString());
}

// The bare sender: the image's packets, straight from the file, on a thread of its own (counted
// with the daemon's: it is not one of the threads set aside).
bool BareSend(Bench& bench) {
  bool ok = false;
  std::thread sender([&] {
    std::shared_ptr<PeloUsbDevice> camera = bench.wrapper->FindDevice(kCamera);
    const int fd = open(bench.image_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!camera || fd < 0) {
      if (fd >= 0) close(fd);
      return;
    }
    libusb_device_handle* handle = camera->handle();
    const uint8_t out = camera->out_endpoint();
    pelo_usb::pb::OTA header;
    header.set_command(1);
    header.mutable_file()->set_stage(0);
    header.mutable_file()->set_size(static_cast<int32_t>(bench.image.size()));
    ok = SendOta(handle, out, std::move(header));
    base::MD5Context md5;
    base::MD5Init(&md5);
    std::string data;
    for (int32_t offset = 0; ok;) {
      data.resize(kOtaChunkSize);
      const ssize_t count = read(fd, data.data(), data.size());
      if (count <= 0) break;
      data.resize(static_cast<size_t>(count));
      base::MD5Update(&md5, data);
      pelo_usb::pb::OTA chunk;
      chunk.set_command(1);
      chunk.mutable_file()->set_stage(1);
      chunk.mutable_file()->mutable_chunk()->set_offset(offset);
      chunk.mutable_file()->mutable_chunk()->set_data(std::move(data));
      offset += static_cast<int32_t>(count);
      ok = SendOta(handle, out, std::move(chunk));
    }
    close(fd);
    base::MD5Digest digest;
    base::MD5Final(&digest, &md5);
    pelo_usb::pb::OTA check;
    check.set_command(2);
    check.set_md5_sum(base::MD5DigestToBase16(digest));
    ok = ok && SendOta(handle, out, std::move(check));
  });
  sender.join();
  return ok;
}

// Reading the file in the same pieces and hashing it, on this thread: its CPU seconds.
double ReadAndMd5(const std::string& path) {
  std::vector<char> buffer(kOtaChunkSize);
  const uint64_t start = CpuNs(CLOCK_THREAD_CPUTIME_ID);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  base::MD5Context md5;
  base::MD5Init(&md5);
  for (;;) {
    ssize_t count = read(fd, buffer.data(), buffer.size());
    if (count <= 0) break;
    base::MD5Update(&md5, std::string_view(buffer.data(), static_cast<size_t>(count)));
  }
  base::MD5Digest digest;
  base::MD5Final(&digest, &md5);
  benchmark::DoNotOptimize(digest);
  close(fd);
  return static_cast<double>(CpuNs(CLOCK_THREAD_CPUTIME_ID) - start) / 1e9;
}

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // for its flags' sake; the rounds are run here
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  const int mib = EnvInt("KEL_CAMERA_UPDATE_BENCH_MIB", 2);
  const int rounds_wanted =
      std::max(EnvInt("KEL_CAMERA_UPDATE_BENCH_ROUNDS", 5), kel_bench::kMinRounds);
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

  kel_bench::Rounds rounds;
  const double image_mib = static_cast<double>(bench.image.size()) / kMiB;
  int code = 0;
  for (int round = 0; round < rounds_wanted && code == 0; ++round) {
    // Each side goes first every other round.
    for (int turn = 0; turn < 2 && code == 0; ++turn) {
      const bool daemon = (round + turn) % 2 == 0;
      const Figures f =
          daemon ? Measure(bench, [&] { return Update(bench); }) : Measure(bench, [&] {
            std::ofstream(bench.image_path, std::ios::binary) << bench.image;
            return BareSend(bench);
          });
      if (f.wall_s == 0) {
        std::fprintf(stderr, "the %s failed\n", daemon ? "update" : "bare sender");
        code = 1;
        break;
      }
      const std::string side = daemon ? "daemon" : "bare";
      rounds.Add(side + " cpu", f.cpu_s / image_mib);
      rounds.Add(side + " own", (f.cpu_s - f.link_s) / image_mib);
      rounds.Add(side + " link per transfer", f.transfers > 0 ? f.link_s / f.transfers : 0);
      rounds.Add(side + " turns per transfer", f.transfers > 0 ? f.turns / f.transfers : 0);
      rounds.Add(side + " rate", image_mib / f.wall_s);
      rounds.Add(side + " busy", f.cpu_s / f.wall_s);
    }
    if (code == 0) {
      std::ofstream(bench.image_path, std::ios::binary) << bench.image;
      rounds.Add("read and md5", ReadAndMd5(bench.image_path) / image_mib);
    }
    rounds.EndRound();
  }
  if (code == 0) {
    auto ms = [&](const std::string& figure) { return rounds.Median(figure) * 1e3; };
    std::printf("firmware update of a %d MiB image, median of %d rounds:\n", mib, rounds.count());
    char detail[160];
    std::snprintf(detail, sizeof(detail), "[%.0f ms/MiB / %.0f ms/MiB]", ms("daemon cpu"),
                  ms("bare cpu"));
    kel_bench::PrintRatio(
        "daemon CPU time per MiB sent / a bare sender of the same packets through the same libusb "
        "and emulated camera",
        rounds.MedianRatio("daemon cpu", "bare cpu"), "<=", 1.3, detail);
    std::printf(
        "CPU time per MiB outside libusb: the daemon %.2f ms/MiB, the bare sender %.2f ms/MiB; "
        "in libusb and the emulated usbfs %.0f us per bulk transfer (the bare sender %.0f us)\n",
        ms("daemon own"), ms("bare own"), rounds.Median("daemon link per transfer") * 1e6,
        rounds.Median("bare link per transfer") * 1e6);
    std::printf("reading and MD5 of the same file: %.2f ms/MiB (information)\n",
                ms("read and md5"));
    std::printf(
        "transfer rate: the daemon %.2f MiB/s, the bare sender %.2f MiB/s; the daemon's threads "
        "were busy %.0f%% of it, the rest is the emulated link; the USB event loop turned %.1f "
        "times per transfer (%.1f for the bare sender)\n",
        rounds.Median("daemon rate"), rounds.Median("bare rate"),
        rounds.Median("daemon busy") * 100, rounds.Median("daemon turns per transfer"),
        rounds.Median("bare turns per transfer"));
  }
  bench.wrapper.reset();
  bench.tasks.reset();
  unlink(bench.image_path.c_str());
  rmdir(bench.dir.c_str());
  benchmark::Shutdown();
  return code;
}
