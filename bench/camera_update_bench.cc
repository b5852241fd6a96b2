// A camera firmware update of a 32 MiB image through an emulated camera under the real libusb:
// the CPU time the daemon's threads spend per MiB sent, against reading the same file in the same
// pieces and hashing it with MD5 in the same run; and the transfer rate, which the emulated link
// sets (the daemon's threads are idle most of the transfer).
//
// The emulated link costs the sending threads far more CPU per transfer than a kernel's USB stack
// (every usbfs request goes through umockdev's preloaded ioctl emulation). That cost is measured
// on its own, with the same packets written as raw bulk transfers, and the daemon's own CPU time
// is the update's minus it; both ratios are printed.
//
// Run under umockdev-wrapper: umockdev-wrapper build/bench/camera_update_bench
// KEL_CAMERA_UPDATE_BENCH_MIB sets another image size.
#include <base/logging.h>
#include <base/md5.h>
#include <base/test/task_environment.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

struct Bench {
  std::string dir;
  std::string image_path;
  std::string image;
  // The emulated world first: its threads are not the daemon's.
  camera_sim::Simulator sim;
  std::set<int> outside;
  std::unique_ptr<base::test::TaskEnvironment> tasks;
  std::unique_ptr<LibusbWrapper> wrapper;

  std::mutex mutex;
  std::condition_variable changed;
  int status = 0;

  // CPU time of every thread started after the emulated world (the daemon's pool and libusb's).
  uint64_t DaemonCpuNs() {
    uint64_t total = 0;
    for (int tid : Threads()) {
      if (!outside.count(tid)) total += ThreadCpuNs(tid);
    }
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
  double cpu_s = 0, wall_s = 0, mib = 0;
  for (auto _ : state) {
    {
      std::ofstream(bench.image_path, std::ios::binary) << bench.image;  // deleted by each update
      std::lock_guard<std::mutex> lock(bench.mutex);
      bench.status = 0;
    }
    const uint64_t cpu_before = bench.DaemonCpuNs();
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
    if (status != 7) {
      state.SkipWithError("the update failed");
      break;
    }
    state.SetIterationTime(cpu);
    cpu_s += cpu;
    wall_s += wall;
    mib += static_cast<double>(bench.image.size()) / kMiB;
  }
  state.counters["cpu_s_per_MiB"] = mib > 0 ? cpu_s / mib : 0;
  state.counters["MiB_per_s"] = wall_s > 0 ? mib / wall_s : 0;
  state.counters["daemon_busy"] = wall_s > 0 ? cpu_s / wall_s : 0;
}

// The same data packets as an update of 1 MiB sends, as raw bulk transfers (header, then pieces of
// at most 512 bytes): what the emulated link alone costs the threads that send.
void BM_RawTransfers(benchmark::State& state) {
  Bench& bench = *g_bench;
  std::shared_ptr<PeloUsbDevice> camera = bench.wrapper->FindDevice(kCamera);
  if (!camera) {
    state.SkipWithError("no camera");
    return;
  }
  const size_t chunks = static_cast<size_t>(kMiB) / kOtaChunkSize + 1;
  std::vector<std::string> frames;
  for (size_t i = 0; i < chunks; ++i) {
    pelo_usb::pb::UsbEventPacket packet;
    auto* file = packet.mutable_device_control()->mutable_ota()->mutable_file();
    packet.mutable_device_control()->mutable_ota()->set_command(1);
    file->set_stage(1);
    file->mutable_chunk()->set_offset(static_cast<int32_t>(i * kOtaChunkSize));
    file->mutable_chunk()->set_data(bench.image.substr(i * kOtaChunkSize, kOtaChunkSize));
    frames.push_back(packet.SerializeAsString());
  }
  double cpu_s = 0, mib = 0;
  for (auto _ : state) {
    timespec own_before, own_after;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own_before);
    const uint64_t before = bench.DaemonCpuNs();
    bool ok = true;
    for (std::string& frame : frames) {
      const uint32_t n = static_cast<uint32_t>(frame.size());
      unsigned char header[4] = {static_cast<unsigned char>(n >> 24),
                                 static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
      auto* data = reinterpret_cast<unsigned char*>(frame.data());
      int sent = 0;
      ok = ok && libusb_bulk_transfer(camera->handle(), camera->out_endpoint(), header, 4, &sent,
                                      5000) == 0;
      for (size_t at = 0; ok && at < frame.size(); at += 512) {
        int piece = static_cast<int>(std::min<size_t>(512, frame.size() - at));
        ok = libusb_bulk_transfer(camera->handle(), camera->out_endpoint(), data + at, piece, &sent,
                                  5000) == 0;
      }
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own_after);
    const double cpu = static_cast<double>(bench.DaemonCpuNs() - before) / 1e9 +
                       (own_after.tv_sec - own_before.tv_sec) +
                       (own_after.tv_nsec - own_before.tv_nsec) / 1e9;
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(cpu);
    cpu_s += cpu;
    mib += static_cast<double>(chunks * kOtaChunkSize) / kMiB;
  }
  state.counters["cpu_s_per_MiB"] = mib > 0 ? cpu_s / mib : 0;
}

BENCHMARK(BM_ReadAndMd5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTransfers)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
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
  bench.tasks = std::make_unique<base::test::TaskEnvironment>("camera_update_bench");
  bench.wrapper = std::make_unique<LibusbWrapper>(DeviceStatusCallback());
  bench.wrapper->SetUpdateStatusCallback(UpdateStatusCallback([&](int status, uint8_t, double) {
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
  const double link = reporter.Value("BM_RawTransfers/iterations:1/manual_time:cpu_s_per_MiB");
  if (baseline > 0 && daemon > 0) {
    std::printf(
        "daemon CPU time per MiB sent, emulated link included / reading and MD5 of the "
        "same file: %.2fx\n",
        daemon / baseline);
  }
  if (baseline > 0 && daemon > 0 && link > 0) {
    std::printf(
        "daemon CPU time per MiB sent without the emulated link's own cost (%.3f s/MiB) "
        "/ reading and MD5 of the same file: %.2fx (target <= 2x)\n",
        link, std::max(daemon - link, 0.0) / baseline);
  }
  if (rate > 0) {
    std::printf(
        "transfer rate: %.2f MiB/s (%d MiB image); the daemon's threads were busy %.0f%% "
        "of it, the rest is the emulated link\n",
        rate, mib, busy * 100);
  }
  bench.wrapper.reset();
  bench.tasks.reset();
  unlink(bench.image_path.c_str());
  rmdir(bench.dir.c_str());
  benchmark::Shutdown();
  return 0;
}
