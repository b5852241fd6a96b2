// The audio ring: produce + consume of one period (48 kHz stereo, 1056 frames) against the same
// two copies through a plain buffer, in the same run; and the CPU one period of playback costs,
// both for the bridge alone and for real-time playback through the reference CRAS server. The
// benchmarks take turns, repetition by repetition; each figure is the median of its repetitions.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cras_bridge.h"
#include "cras_server.h"
#include "device_port_sink.h"
#include "ratio_reporter.h"
#include "ring_buffer.h"

namespace {

using android::hardware::audio::V6_0::implementation::AudioConfig;
using android::hardware::audio::V6_0::implementation::AudioDevice;
using android::hardware::audio::V6_0::implementation::AudioFormat;
using android::hardware::audio::V6_0::implementation::DeviceAddress;
using android::hardware::audio::V6_0::implementation::DevicePortSink;
using android::hardware::audio::V6_0::implementation::cras::AUDIO_DIRECTION_OUTPUT;
using android::hardware::audio::V6_0::implementation::cras::CrasBridge;
using android::hardware::audio::V6_0::implementation::cras::OnDataRequested;
using android::hardware::audio::V6_0::implementation::cras::RingBuffer;

constexpr size_t kFrames = 1056;
constexpr size_t kPeriodBytes = kFrames * 4;

void BM_RingBuffer(benchmark::State& state) {
  RingBuffer ring(static_cast<int32_t>(kPeriodBytes * 4));
  std::vector<uint8_t> in(kPeriodBytes, 1), out(kPeriodBytes);
  for (auto _ : state) {
    ring.produce(in.data(), in.size());
    auto chunk = ring.getConsumeChunk();
    memcpy(out.data(), chunk.data(), chunk.size());
    ring.consume(chunk, chunk.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPeriodBytes));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> in(kPeriodBytes, 1), staging(kPeriodBytes * 4), out(kPeriodBytes);
  size_t at = 0;
  for (auto _ : state) {
    memcpy(staging.data() + at, in.data(), kPeriodBytes);
    memcpy(out.data(), staging.data() + at, kPeriodBytes);
    at = (at + kPeriodBytes) % staging.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPeriodBytes));
}

struct ServerDir {
  ServerDir() {
    char tmpl[] = "/tmp/kel_audio_bench.XXXXXX";
    path = mkdtemp(tmpl);
    setenv(CRAS_SOCKET_DIR_ENV, path.c_str(), 1);
  }
  ~ServerDir() { std::filesystem::remove_all(path); }
  std::string path;
};

AudioConfig Config() {
  AudioConfig c;
  c.sampleRateHz = 48000;
  c.channelMask = 0x3;
  c.format = AudioFormat::PCM_16_BIT;
  c.frameCount = kFrames;
  return c;
}

// The bridge's share of a period: the I/O thread's write and the audio thread's read, on one
// thread, with a server that never pulls.
void BM_PlaybackBridgePerPeriod(benchmark::State& state) {
  ServerDir dir;
  cras_server::ServerOptions options;
  options.socket_dir = dir.path;
  options.run_streams = false;
  auto server = cras_server::CrasServer::Start(options);
  auto bridge = server ? CrasBridge::Open(AUDIO_DIRECTION_OUTPUT, Config()) : nullptr;
  if (!bridge) {
    state.SkipWithError("no bridge");
    return;
  }
  std::vector<uint8_t> in(kPeriodBytes, 1), out(kPeriodBytes);
  for (auto _ : state) {
    bridge->AudioOutWrite(in.data(), in.size());
    OnDataRequested(nullptr, 0, out.data(), kFrames, nullptr, bridge.get());
  }
}

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Real-time playback through the sink and an in-process server for one second per iteration:
// the process CPU per period (client library, bridge and server together).
void BM_PlaybackRealTime(benchmark::State& state) {
  ServerDir dir;
  cras_server::ServerOptions options;
  options.socket_dir = dir.path;
  auto server = cras_server::CrasServer::Start(options);
  uint64_t counter = 0;
  DeviceAddress speaker;
  speaker.device = AudioDevice::OUT_SPEAKER;
  auto sink = server ? DevicePortSink::create(speaker, Config(), 0, counter) : nullptr;
  if (!sink) {
    state.SkipWithError("no sink");
    return;
  }
  std::vector<uint8_t> in(kPeriodBytes, 1);
  double cpu = 0;
  int64_t periods = 0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    for (int i = 0; i < 48000 / static_cast<int>(kFrames); ++i) {
      size_t done = 0;
      while (done < in.size())
        done += static_cast<size_t>(sink->write(in.data() + done, in.size() - done));
      ++periods;
    }
    cpu += ProcessCpuSeconds() - start;
  }
  state.counters["cpu_us_per_period"] = periods > 0 ? cpu * 1e6 / static_cast<double>(periods) : 0;
}

BENCHMARK(BM_RingBuffer);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_PlaybackBridgePerPeriod);
BENCHMARK(BM_PlaybackRealTime)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel_bench::InitializeInterleaved(argc, argv);
  kel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ring = reporter.Value("BM_RingBuffer:bytes_per_second");
  const double copy = reporter.Value("BM_Memcpy:bytes_per_second");
  if (ring > 0 && copy > 0) {
    kel_bench::PrintRatio("ring buffer / memcpy throughput", ring / copy, ">=", 0.5);
  }
  const double bridge = reporter.Value("BM_PlaybackBridgePerPeriod:cpu_ns");
  if (bridge > 0) printf("bridge CPU per period: %.2f us\n", bridge / 1000);
  const double realtime =
      reporter.Value("BM_PlaybackRealTime/iterations:2/real_time:cpu_us_per_period");
  if (realtime > 0)
    printf("real-time playback CPU per %zu-frame period: %.1f us (client, bridge and server)\n",
           kFrames, realtime);
  benchmark::Shutdown();
  return 0;
}
