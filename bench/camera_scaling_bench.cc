// How the camera service's costs grow with the devices: the shipped daemon under the camera
// simulator program on a private bus, with 1, 8 and 32 emulated devices (cameras and taps in
// turn) plugged at once. Per size:
//  - hot-plug: from the last plug to the last DeviceStatusChanged("Connected"), and from the first
//    plug to it, each per device;
//  - GetCameras: its round trip less that of org.freedesktop.DBus.Peer.Ping to the same daemon
//    (the cost of any call), the two taking turns call by call, per device listed;
//  - GetPtzStatus to the first camera while the other devices send temperature events without
//    pause (each one every 20 ms), against the same query with one camera plugged.
// The per-device cost at 32 devices is compared with that at 1 (nothing may grow faster than the
// devices). Each round runs every size once, in an order that rotates from round to round; each
// ratio is the median of the rounds' ratios.
//
// Where the time goes is printed beside: the CPU time of the daemon and of the emulation (the
// simulator program) per device hot-plugged, and the daemon's CPU time outside libusb, which a
// preloaded library counts (libusb_clock_preload.cc). Under umockdev every emulated usbfs node
// polls writable, so libusb reaps every device on every turn of its event loop, and umockdev
// carries one request of a process at a time: each USB request of the daemon waits behind a turn
// over all devices, whatever the daemon does. The daemon's own CPU per device and per event is
// the figure that tells whether its code grows faster than the devices.
//
// Then memory: the daemon's resident memory idle with 8 devices, and after plugging and
// unplugging one more device 1000 times.
//
// KEL_CAMERA_SCALING_ROUNDS sets the rounds (default 5, at least 5); KEL_CAMERA_SCALING_CYCLES the
// plug/unplug cycles (default 1000); KEL_CAMERA_SCALING_LOG=FILE keeps what the simulator and the
// daemon under it write (the daemon runs with -v).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"
#include "ratio_reporter.h"

namespace {

using Clock = std::chrono::steady_clock;
using kel_bench::Rounds;

constexpr char kService[] = "ostrel.PeloUsbDeviceService";
constexpr char kPath[] = "/ostrel/PeloUsbDeviceService";
constexpr char kInterface[] = "ostrel.PeloUsbDeviceInterface";
constexpr int kSizes[] = {1, 8, 32};
constexpr int kFirstAddress = 10;
constexpr int kCyclingAddress = 60;
constexpr int kCallSamples = 100;
constexpr auto kEventPeriod = std::chrono::milliseconds(20);
constexpr auto kSignalTimeout = std::chrono::seconds(300);

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The daemon's CPU time inside libusb so far, in seconds, as its preloaded clock counts it (see
// libusb_clock_preload.cc).
class LibusbClock {
 public:
  explicit LibusbClock(const std::string& path) : path_(path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 2 * sizeof(uint64_t)) != 0) return;
    void* map = mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map != MAP_FAILED) ns_ = static_cast<std::atomic<uint64_t>*>(map);
  }
  ~LibusbClock() {
    if (ns_) munmap(ns_, 2 * sizeof(uint64_t));
    unlink(path_.c_str());
  }
  double Seconds() const { return ns_ ? static_cast<double>(ns_[0].load()) / 1e9 : 0; }
  // Turns of the daemon's USB event loop so far.
  double Turns() const { return ns_ ? static_cast<double>(ns_[1].load()) : 0; }

 private:
  std::string path_;
  std::atomic<uint64_t>* ns_ = nullptr;
};

// CPU time of every thread the process has now, as the scheduler counts it, in seconds.
double ProcessCpu(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
      double ns = 0;
      in >> ns;
      total += ns / 1e9;
    }
    closedir(dir);
  }
  return total;
}

// The simulator program with the daemon under it, their output thrown away, and a connection to
// the simulator's control socket.
class Simulator {
 public:
  Simulator(const std::string& bus, const std::string& dir, const std::string& clock)
      : socket_(dir + "/sim.sock") {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
      // The daemon counts its CPU time in libusb (the simulator passes the preload on).
      setenv("LD_PRELOAD", KEL_LIBUSB_CLOCK, 1);
      setenv("KEL_LIBUSB_CLOCK_FILE", clock.c_str(), 1);
      const char* log = std::getenv("KEL_CAMERA_SCALING_LOG");
      const int out =
          log ? open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644) : open("/dev/null", O_WRONLY);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execl(KEL_CAMERA_SIM, KEL_CAMERA_SIM, "--socket", socket_.c_str(), "--", KEL_PELO_CAMERAD,
            "-v", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Simulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // A new connection to the control socket; -1 when the simulator does not answer.
  int Connect() const {
    for (int i = 0; i < 1000; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // One command and its reply line.
  static std::string Send(int fd, const std::string& command) {
    const std::string line = command + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return "";
    std::string reply;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

  pid_t pid() const { return pid_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// The service's DeviceStatusChanged signals as they arrive.
class StatusSignals {
 public:
  explicit StatusSignals(const std::string& bus)
      : connection_(sdbus::createSessionBusConnectionWithAddress(bus)),
        proxy_(sdbus::createProxy(*connection_, kService, kPath)) {
    proxy_->uponSignal("DeviceStatusChanged")
        .onInterface(kInterface)
        .call([this](const std::string& status, const std::string&, uint8_t address) {
          const auto now = Clock::now();
          std::lock_guard<std::mutex> lock(mutex_);
          if (status == "Connected") {
            connected_.insert(address);
          } else if (status == "Disconnected") {
            connected_.erase(address);
          }
          last_ = now;
          changed_.notify_all();
        });
    proxy_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~StatusSignals() { connection_->leaveEventLoop(); }

  // Waits until exactly these addresses are connected; when the last signal came, or nothing.
  std::optional<Clock::time_point> WaitFor(const std::set<uint8_t>& addresses) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kSignalTimeout, [&] { return connected_ == addresses; })) {
      return std::nullopt;
    }
    return last_;
  }
  // The devices reported connected now, as text.
  std::string Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (uint8_t a : connected_) text += " " + std::to_string(a);
    return text.empty() ? " none" : text;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint8_t> connected_;
  Clock::time_point last_;
};

// Temperature events from every device in the set, each one every kEventPeriod, while it lives.
class EventStream {
 public:
  EventStream(const Simulator& sim, std::vector<int> addresses) : fd_(sim.Connect()) {
    if (addresses.empty() || fd_ < 0) return;
    thread_ = std::thread([this, addresses] {
      auto next = Clock::now();
      for (int value = 30; !stop_.load(); value = value == 30 ? 31 : 30) {
        for (int address : addresses) {
          Simulator::Send(fd_,
                          "temperature " + std::to_string(address) + " " + std::to_string(value));
          ++sent_;
        }
        next += kEventPeriod;
        std::this_thread::sleep_until(next);
      }
    });
    started_ = Clock::now();
  }
  ~EventStream() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint64_t Sent() const { return sent_.load(); }
  double PerSecond() const {
    return static_cast<double>(sent_.load()) / Seconds(Clock::now() - started_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  Clock::time_point started_;
  std::thread thread_;
};

struct Bench {
  const Simulator& sim;
  int control;
  StatusSignals& signals;
  sdbus::IProxy& proxy;
  const LibusbClock& libusb;
  pid_t daemon = 0;
  std::string error;

  // The daemon's CPU time outside libusb so far.
  double DaemonOwnCpu() const { return ProcessCpu(daemon) - libusb.Seconds(); }

  double Call(const char* interface, const char* method, std::optional<uint8_t> address) {
    auto call = proxy.createMethodCall(interface, method);
    if (address) call << *address;
    const auto start = Clock::now();
    proxy.callMethod(call);
    return Seconds(Clock::now() - start);
  }

  bool Plug(const std::vector<int>& addresses, std::set<uint8_t>& plugged) {
    for (int a : addresses) {
      const char* model = (a - kFirstAddress) % 2 == 0 ? "camera" : "tap";
      const std::string reply =
          Simulator::Send(control, std::string("plug ") + model + " " + std::to_string(a));
      if (reply.rfind("ok", 0) != 0) {
        error = "the simulator did not plug " + std::to_string(a) + ": " + reply;
        return false;
      }
      plugged.insert(static_cast<uint8_t>(a));
    }
    return true;
  }
  bool Unplug(const std::vector<int>& addresses, std::set<uint8_t>& plugged) {
    for (int a : addresses) {
      const std::string reply = Simulator::Send(control, "unplug " + std::to_string(a));
      if (reply.rfind("ok", 0) != 0) {
        error = "the simulator did not unplug " + std::to_string(a) + ": " + reply;
        return false;
      }
      plugged.erase(static_cast<uint8_t>(a));
    }
    if (!signals.WaitFor(plugged)) {
      error = "the daemon did not report the devices unplugged";
      return false;
    }
    return true;
  }

  // One size: its figures into the round.
  bool Run(int size, Rounds& rounds) {
    std::vector<int> addresses;
    for (int i = 0; i < size; ++i) addresses.push_back(kFirstAddress + i);
    std::set<uint8_t> plugged;
    const double daemon_before = ProcessCpu(daemon), sim_before = ProcessCpu(sim.pid());
    const double own_before = DaemonOwnCpu(), turns_before = libusb.Turns();
    const auto first = Clock::now();
    if (!Plug(addresses, plugged)) return false;
    const auto last = Clock::now();
    const auto reported = signals.WaitFor(plugged);
    if (!reported) {
      error = "the daemon did not report " + std::to_string(size) +
              " devices connected; connected:" + signals.Connected();
      return false;
    }
    const std::string n = std::to_string(size);
    rounds.Add("plug tail " + n, Seconds(*reported - last) / size);
    rounds.Add("plug all " + n, Seconds(*reported - first) / size);
    // Where the time went: the daemon's CPU, the emulation's (the simulator program's), per device.
    rounds.Add("plug daemon cpu " + n, (ProcessCpu(daemon) - daemon_before) / size);
    rounds.Add("plug daemon own " + n, (DaemonOwnCpu() - own_before) / size);
    rounds.Add("plug turns " + n, (libusb.Turns() - turns_before) / size);
    rounds.Add("plug sim cpu " + n, (ProcessCpu(sim.pid()) - sim_before) / size);

    // GetCameras and Ping take turns call by call.
    std::vector<double> cameras, pings;
    try {
      for (int i = 0; i < kCallSamples; ++i) {
        pings.push_back(Call("org.freedesktop.DBus.Peer", "Ping", std::nullopt));
        cameras.push_back(Call(kInterface, "GetCameras", std::nullopt));
      }
      const double ping = kel_bench::Median(pings), listing = kel_bench::Median(cameras);
      rounds.Add("ping " + n, ping);
      rounds.Add("cameras " + n, listing);
      rounds.Add("cameras per device " + n, (listing - ping) / size);

      std::vector<double> ptz;
      {
        EventStream stream(sim, std::vector<int>(addresses.begin() + 1, addresses.end()));
        const double daemon_cpu = ProcessCpu(daemon), sim_cpu = ProcessCpu(sim.pid());
        const double own_cpu = DaemonOwnCpu();
        const uint64_t events = stream.Sent();
        const auto start = Clock::now();
        for (int i = 0; i < kCallSamples; ++i) {
          ptz.push_back(Call(kInterface, "GetPtzStatus", static_cast<uint8_t>(addresses[0])));
        }
        const double wall = Seconds(Clock::now() - start);
        rounds.Add("ptz daemon busy " + n, (ProcessCpu(daemon) - daemon_cpu) / wall);
        rounds.Add("ptz sim busy " + n, (ProcessCpu(sim.pid()) - sim_cpu) / wall);
        if (stream.Sent() > events) {
          rounds.Add("own per event " + n,
                     (DaemonOwnCpu() - own_cpu) / static_cast<double>(stream.Sent() - events));
        }
        if (size > 1) rounds.Add("events per second " + n, stream.PerSecond());
      }
      rounds.Add("ptz " + n, kel_bench::Median(ptz));
    } catch (const sdbus::Error& e) {
      error = "a call failed: " + e.getName() + ": " + e.getMessage();
      return false;
    }
    return Unplug(addresses, plugged);
  }
};

// The process's resident memory, in KiB.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // for its flags' sake; the rounds are run here
  const int rounds_wanted =
      std::max(EnvInt("KEL_CAMERA_SCALING_ROUNDS", kel_bench::kMinRounds), kel_bench::kMinRounds);
  const int cycles = EnvInt("KEL_CAMERA_SCALING_CYCLES", 1000);
  auto bus = kel::testing::PrivateBus::Start();
  if (!bus) {
    std::fprintf(stderr, "cannot start a private bus\n");
    return 1;
  }
  char dir[] = "/tmp/camera_scaling_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  int code = 0;
  {
    StatusSignals signals(bus->address());
    LibusbClock libusb(std::string(dir) + "/libusb_clock");
    Simulator sim(bus->address(), dir, std::string(dir) + "/libusb_clock");
    const int control = sim.Connect();
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus->address());
    auto proxy = sdbus::createProxy(*connection, kService, kPath);
    // Ready once the service answers.
    bool ready = false;
    for (int i = 0; i < 2000 && !ready && control >= 0; ++i) {
      try {
        proxy->callMethod("GetCameras").onInterface(kInterface);
        ready = true;
      } catch (const sdbus::Error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    Bench bench{sim, control, signals, *proxy, libusb, 0, ""};
    Rounds rounds;
    if (ready) {
      const std::string reply = Simulator::Send(control, "pid");
      if (reply.rfind("ok ", 0) == 0) bench.daemon = std::atoi(reply.c_str() + 3);
    }
    if (!ready || bench.daemon <= 0) {
      bench.error = "the daemon did not come up";
    }
    for (int round = 0; ready && round < rounds_wanted && bench.error.empty(); ++round) {
      for (size_t i = 0; i < std::size(kSizes) && bench.error.empty(); ++i) {
        bench.Run(kSizes[(i + static_cast<size_t>(round)) % std::size(kSizes)], rounds);
      }
      rounds.EndRound();
    }
    if (bench.error.empty()) {
      std::printf("camera service, median of %d rounds (times per device in ms):\n",
                  rounds.count());
      std::printf("%8s %18s %18s %10s %12s %16s %14s %16s\n", "devices", "last plug→signal",
                  "first plug→signal", "Ping", "GetCameras", "GetCameras-Ping", "GetPtzStatus",
                  "events/s beside");
      for (int size : kSizes) {
        const std::string n = std::to_string(size);
        std::printf("%8d %18.2f %18.2f %10.3f %12.3f %16.4f %14.2f %16.0f\n", size,
                    rounds.Median("plug tail " + n) * 1e3, rounds.Median("plug all " + n) * 1e3,
                    rounds.Median("ping " + n) * 1e3, rounds.Median("cameras " + n) * 1e3,
                    rounds.Median("cameras per device " + n) * 1e3, rounds.Median("ptz " + n) * 1e3,
                    rounds.Median("events per second " + n));
      }
      std::printf(
          "where the time went: CPU per device hot-plugged (ms) of the daemon, of the daemon "
          "outside libusb (and the emulated usbfs under it) and of the emulation (the simulator "
          "program), and the turns of the daemon's USB event loop per device; how busy the daemon "
          "and the emulation were while GetPtzStatus was timed, and "
          "the daemon's CPU outside libusb per event the other devices sent meanwhile (us)\n");
      std::printf("%8s %10s %16s %10s %12s %12s %11s %16s\n", "devices", "daemon", "outside libusb",
                  "emulation", "loop turns", "daemon busy", "emul. busy", "own per event");
      for (int size : kSizes) {
        const std::string n = std::to_string(size);
        std::printf(
            "%8d %10.2f %16.2f %10.2f %12.0f %11.0f%% %10.0f%% %16.1f\n", size,
            rounds.Median("plug daemon cpu " + n) * 1e3,
            rounds.Median("plug daemon own " + n) * 1e3, rounds.Median("plug sim cpu " + n) * 1e3,
            rounds.Median("plug turns " + n), rounds.Median("ptz daemon busy " + n) * 100,
            rounds.Median("ptz sim busy " + n) * 100, rounds.Median("own per event " + n) * 1e6);
      }
      kel_bench::PrintRatio("the daemon's CPU per device hot-plugged, 32 devices / 1",
                            rounds.MedianRatio("plug daemon cpu 32", "plug daemon cpu 1"),
                            "<=", 1.5, "(libusb and the emulated usbfs included)");
      kel_bench::PrintRatio(
          "the daemon's CPU outside libusb per device hot-plugged, 32 devices / 1",
          rounds.MedianRatio("plug daemon own 32", "plug daemon own 1"), "<=", 1.5);
      kel_bench::PrintRatio("the daemon's CPU outside libusb per event, 31 devices sending / 7",
                            rounds.MedianRatio("own per event 32", "own per event 8"), "<=", 1.5);
      kel_bench::PrintRatio(
          "hot-plug per device, last plug to last DeviceStatusChanged, 32 devices / 1",
          rounds.MedianRatio("plug tail 32", "plug tail 1"), "<=", 1.5);
      kel_bench::PrintRatio(
          "hot-plug per device, first plug to last DeviceStatusChanged, 32 devices / 1",
          rounds.MedianRatio("plug all 32", "plug all 1"), "<=", 1.5);
      kel_bench::PrintRatio("GetCameras less Peer.Ping per device listed, 32 devices / 1",
                            rounds.MedianRatio("cameras per device 32", "cameras per device 1"),
                            "<=", 1.5);
      kel_bench::PrintRatio(
          "GetPtzStatus to one camera while 31 devices send events / with that camera alone",
          rounds.MedianRatio("ptz 32", "ptz 1"), "<=", 2);
    }

    // Memory: 8 devices idle, then one more plugged and unplugged again and again.
    const pid_t daemon = bench.daemon;
    if (bench.error.empty()) {
      std::vector<int> eight;
      for (int i = 0; i < 8; ++i) eight.push_back(kFirstAddress + i);
      std::set<uint8_t> plugged;
      const long none = ResidentKib(daemon);
      if (bench.Plug(eight, plugged) && signals.WaitFor(plugged)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long idle = ResidentKib(daemon);
        int done = 0;
        for (; done < cycles && bench.error.empty(); ++done) {
          if (!bench.Plug({kCyclingAddress}, plugged) || !signals.WaitFor(plugged) ||
              !bench.Unplug({kCyclingAddress}, plugged)) {
            if (bench.error.empty()) bench.error = "a plug/unplug cycle did not complete";
          }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long after = ResidentKib(daemon);
        if (bench.error.empty()) {
          std::printf(
              "pelo-camerad resident memory: %.1f MiB with no device, %.1f MiB idle with 8 "
              "devices, %.1f MiB after %d plug/unplug cycles of a ninth: growth %.0f KiB "
              "(target < 1024 KiB)\n",
              none / 1024.0, idle / 1024.0, after / 1024.0, done,
              static_cast<double>(after - idle));
        }
        bench.Unplug(eight, plugged);
      } else if (bench.error.empty()) {
        bench.error = "the 8 devices were not reported connected";
      }
    }
    if (!bench.error.empty()) {
      std::fprintf(stderr, "camera_scaling_bench: %s\n", bench.error.c_str());
      code = 1;
    }
    if (control >= 0) close(control);
  }
  rmdir(dir);
  benchmark::Shutdown();
  return code;
}
