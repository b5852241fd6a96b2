// The camera service's D-Bus round trips: GetCameras (the service's own work: its handler, the
// device table, two arrays in the reply) against org.freedesktop.DBus.Peer.Ping to the same
// daemon on the same bus in the same run (what any call costs: the bus daemon's routing and the
// service's dispatch); and GetPtzStatus through the emulated camera, for what a query costs.
//
// The shipped daemon runs under the camera simulator program on a private bus.
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "private_bus.h"
#include "ratio_reporter.h"

namespace {

constexpr char kService[] = "ostrel.PeloUsbDeviceService";
constexpr char kPath[] = "/ostrel/PeloUsbDeviceService";
constexpr char kInterface[] = "ostrel.PeloUsbDeviceInterface";

std::unique_ptr<sdbus::IProxy> g_proxy;

void BM_Ping(benchmark::State& state) {
  for (auto _ : state) {
    g_proxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetCameras(benchmark::State& state) {
  for (auto _ : state) {
    // Read into fresh arrays: reading appends.
    std::vector<uint8_t> addresses;
    std::vector<std::string> types;
    g_proxy->callMethod("GetCameras").onInterface(kInterface).storeResultsTo(addresses, types);
    if (addresses.size() != 1) state.SkipWithError("the camera is not listed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetPtzStatus(benchmark::State& state) {
  double zoom = 0, pan = 0, tilt = 0;
  for (auto _ : state) {
    g_proxy->callMethod("GetPtzStatus")
        .onInterface(kInterface)
        .withArguments(uint8_t{5})
        .storeResultsTo(zoom, pan, tilt);
    if (zoom < 0) state.SkipWithError("the camera did not answer");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Ping)->UseRealTime();
BENCHMARK(BM_GetCameras)->UseRealTime();
BENCHMARK(BM_GetPtzStatus)->UseRealTime();

// The daemon under the simulator, its output thrown away.
pid_t StartDaemon(const std::string& address, const std::string& socket) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(KEL_CAMERA_SIM, KEL_CAMERA_SIM, "--socket", socket.c_str(), "--device", "camera@5", "--",
          KEL_PELO_CAMERAD, "-v", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  kel_bench::InitializeInterleaved(argc, argv);
  auto bus = kel::testing::PrivateBus::Start();
  if (!bus) {
    std::fprintf(stderr, "cannot start a private bus\n");
    return 1;
  }
  char dir[] = "/tmp/camera_dbus_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string socket = std::string(dir) + "/sim.sock";
  pid_t sim = StartDaemon(bus->address(), socket);
  auto connection = sdbus::createSessionBusConnectionWithAddress(bus->address());
  g_proxy = sdbus::createProxy(*connection, kService, kPath);
  // Ready once the camera is listed.
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    try {
      std::vector<uint8_t> addresses;
      std::vector<std::string> types;
      g_proxy->callMethod("GetCameras").onInterface(kInterface).storeResultsTo(addresses, types);
      ready = addresses.size() == 1;
    } catch (const sdbus::Error&) {
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int code = 0;
  if (!ready) {
    std::fprintf(stderr, "the daemon did not list the emulated camera\n");
    code = 1;
  } else {
    kel_bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ping = reporter.Value("BM_Ping/real_time:items_per_second");
    const double cameras = reporter.Value("BM_GetCameras/real_time:items_per_second");
    const double ptz = reporter.Value("BM_GetPtzStatus/real_time:items_per_second");
    if (ping > 0 && cameras > 0) {
      kel_bench::PrintRatio("GetCameras round trip / Peer.Ping round trip", ping / cameras,
                            "<=", 1.5);
      std::printf("Peer.Ping %.0f us, GetCameras %.0f us\n", 1e6 / ping, 1e6 / cameras);
    }
    if (ptz > 0) {
      std::printf("GetPtzStatus through the emulated camera: %.0f per second, %.1f ms each\n", ptz,
                  1e3 / ptz);
    }
  }
  g_proxy.reset();
  connection.reset();
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);
  rmdir(dir);
  benchmark::Shutdown();
  return code;
}
