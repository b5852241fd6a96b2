// The camera packet link through an emulated camera under the real libusb: WritePacket (packet
// serialization, framing and the 512-byte pieces) against raw bulk transfers of the same bytes in
// the same pieces, in the same run; and request/response round trips per second. The transport
// underneath (umockdev's ioctl emulation) is the same for both sides of the ratio.
//
// Run under umockdev-wrapper: umockdev-wrapper build/bench/camera_link_bench
#include <base/logging.h>
#include <base/test/task_environment.h>
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "libusb_wrapper.h"
#include "ratio_reporter.h"

namespace {

using pelo_usb::pb::UsbEventPacket;

struct Bench {
  base::test::TaskEnvironment tasks{"camera_link_bench"};
  // Idle reaps are not held: the emulation's event loop spins, but each transfer waits the least.
  camera_sim::Simulator sim{
      camera_sim::Simulator::Options{.idle_reap_hold = std::chrono::milliseconds(0)}};
  std::unique_ptr<LibusbWrapper> wrapper;
  std::shared_ptr<PeloUsbDevice> camera;
};
Bench* g_bench = nullptr;

// A set command of the size the largest commands have (pairing data): 4 + 512 + 512 + 276 bytes
// on the wire. The camera takes it without answering.
UsbEventPacket LargeCommand() {
  UsbEventPacket packet;
  auto* pair = packet.mutable_user_control()->mutable_request_action()->mutable_pair_info();
  pair->set_ssid(std::string(600, 's'));
  pair->set_host_ip(std::string(600, 'h'));
  pair->set_os_version(std::string(1300 - 600 - 600 - 13, 'o'));
  return packet;
}

void BM_WritePacket(benchmark::State& state) {
  UsbEventPacket packet = LargeCommand();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string payload = packet.SerializeAsString();
    int written = g_bench->camera->WritePacket(payload);
    if (written != static_cast<int>(payload.size())) state.SkipWithError("write failed");
    bytes += payload.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RawBulkTransfers(benchmark::State& state) {
  const std::string payload = LargeCommand().SerializeAsString();
  const uint32_t n = static_cast<uint32_t>(payload.size());
  unsigned char header[4] = {static_cast<unsigned char>(n >> 24),
                             static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  libusb_device_handle* handle = g_bench->camera->handle();
  const uint8_t out = g_bench->camera->out_endpoint();
  std::string copy = payload;
  auto* data = reinterpret_cast<unsigned char*>(copy.data());
  size_t bytes = 0;
  for (auto _ : state) {
    int sent = 0;
    bool ok = libusb_bulk_transfer(handle, out, header, 4, &sent, 5000) == 0 && sent == 4;
    for (size_t at = 0; ok && at < copy.size(); at += 512) {
      int piece = static_cast<int>(std::min<size_t>(512, copy.size() - at));
      ok = libusb_bulk_transfer(handle, out, data + at, piece, &sent, 5000) == 0 && sent == piece;
    }
    if (!ok) state.SkipWithError("transfer failed");
    bytes += payload.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RequestRoundTrip(benchmark::State& state) {
  UsbEventPacket query;
  query.mutable_user_control()->mutable_request_action()->set_action(21);  // PTZ
  std::mutex mutex;
  std::condition_variable answered;
  for (auto _ : state) {
    bool done = false;
    bool empty = false;
    int result = g_bench->camera->Request(
        query, EventsPool::ResponseCallback([&](const std::string& payload) {
          std::lock_guard<std::mutex> lock(mutex);
          done = true;
          empty = payload.empty();
          answered.notify_all();
        }));
    if (result < 0) {
      state.SkipWithError("request not sent");
      break;
    }
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait(lock, [&] { return done; });
    if (empty) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_WritePacket)->UseRealTime();
BENCHMARK(BM_RawBulkTransfers)->UseRealTime();
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The emulation's speed drifts with the machine's load.
  kel_bench::InitializeInterleaved(argc, argv, 5);
  logging::SetMinLogLevel(logging::LOGGING_WARNING);
  Bench bench;
  if (!camera_sim::Simulator::InMockEnvironment()) {
    std::fprintf(stderr, "run under umockdev-wrapper: umockdev-wrapper %s\n", argv[0]);
    return 2;
  }
  bench.sim.Plug(camera_sim::DeviceModel::Camera(), 5);
  bench.wrapper = std::make_unique<LibusbWrapper>(DeviceStatusCallback());
  // The enumeration attaches the camera; wait for its read loop to be running.
  auto sim_camera = bench.sim.Find(5);
  sim_camera->WaitUntil([&](const camera_sim::SimDevice& d) {
    bench.camera = bench.wrapper->FindDevice(5);
    return bench.camera && d.PendingInTransfers() == 1;
  });
  if (!bench.camera) {
    std::fprintf(stderr, "the emulated camera was not attached\n");
    return 1;
  }
  g_bench = &bench;
  kel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double framed = reporter.Value("BM_WritePacket/real_time:bytes_per_second");
  const double raw = reporter.Value("BM_RawBulkTransfers/real_time:bytes_per_second");
  const double round_trips = reporter.Value("BM_RequestRoundTrip/real_time:items_per_second");
  if (framed > 0 && raw > 0) {
    kel_bench::PrintRatio("WritePacket time per byte / raw bulk transfers", raw / framed,
                          "<=", 1.2);
  }
  if (round_trips > 0) std::printf("request/response round trips: %.0f per second\n", round_trips);
  bench.camera.reset();
  bench.wrapper.reset();
  benchmark::Shutdown();
  return 0;
}
