// The playback path of a stream, paced in real time as the audio server drives it:
//  - CPU per period of the write path (stand-in -> data queue -> write thread -> bridge -> ring),
//    the stand-in's thread and the stream's write thread together, against the same bytes
//    copied through the same hand-offs by two bare threads (a memcpy into a shared buffer,
//    a futex wake, two more memcpys, a futex wake back), paced alike, in the same run;
//  - the latency from the stand-in's write to the reference CRAS server, in periods: until the
//    server has the frames (its WAV file), and until its device has played them out.
// The benchmarks take turns, repetition by repetition; each figure is the median of its
// repetitions.

#include <benchmark/benchmark.h>
#include <cras_client.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cras_server.h"
#include "local_device.h"
#include "ratio_reporter.h"
#include "stream_clients.h"
#include "stream_player.h"

namespace {

using ::android::sp;
using ::android::hardware::audio::common::V6_0::AudioConfig;
using ::android::hardware::audio::common::V6_0::AudioDevice;
using ::android::hardware::audio::common::V6_0::AudioFormat;
using ::android::hardware::audio::common::V6_0::SourceMetadata;
using ::android::hardware::audio::V6_0::DeviceAddress;
using ::android::hardware::audio::V6_0::IDevice;
using ::android::hardware::audio::V6_0::IStreamOut;
using ::android::hardware::audio::V6_0::Result;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrames = 1056;  // 22 ms at 48 kHz
constexpr size_t kPeriodBytes = kFrames * 4;
constexpr auto kPeriod = std::chrono::microseconds(22000);
constexpr int kPeriods = 90;  // two seconds per run

int64_t ThreadCpuNanos(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct ServerDir {
  ServerDir() {
    char tmpl[] = "/tmp/kel_stream_bench.XXXXXX";
    path = mkdtemp(tmpl);
    setenv(CRAS_SOCKET_DIR_ENV, path.c_str(), 1);
  }
  ~ServerDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A 48 kHz stereo output stream on the speaker, prepared as the audio server prepares it.
struct PreparedOut {
  sp<IDevice> device = new audio_server::LocalDevice();
  sp<IStreamOut> stream;
  std::unique_ptr<audio_server::OutputStreamClient> client;

  PreparedOut() {
    AudioConfig config;
    config.sampleRateHz = 48000;
    config.channelMask = 0x3;
    config.format = AudioFormat::PCM_16_BIT;
    DeviceAddress speaker;
    speaker.device = AudioDevice::OUT_SPEAKER;
    device->openOutputStream(
        1, speaker, config, 0, SourceMetadata(),
        [&](Result, const sp<IStreamOut>& s, const AudioConfig&) { stream = s; });
    if (stream != nullptr) client = audio_server::OutputStreamClient::Prepare(stream, 4, kFrames);
  }
  ~PreparedOut() {
    client.reset();
    if (stream != nullptr) stream->close();
  }
};

void BM_StreamWritePath(benchmark::State& state) {
  ServerDir dir;
  cras_server::ServerOptions options;
  options.socket_dir = dir.path;
  auto server = cras_server::CrasServer::Start(options);
  PreparedOut out;
  if (!server || !out.client) {
    state.SkipWithError("no stream");
    return;
  }
  const auto writeThread = static_cast<pthread_t>(out.client->threadInfo().tid);
  std::vector<uint8_t> period(kPeriodBytes, 1);
  // The sink and its CRAS stream exist before the measurement.
  out.client->write(period.data(), period.size());
  int64_t cpu = 0, periods = 0;
  for (auto _ : state) {
    const int64_t start = ThreadCpuNanos(pthread_self()) + ThreadCpuNanos(writeThread);
    auto tick = Clock::now();
    for (int i = 0; i < kPeriods; ++i) {
      size_t done = 0;
      while (done < period.size()) {
        const auto reply = out.client->write(period.data() + done, period.size() - done);
        if (!reply.answered || reply.status.retval != Result::OK) break;
        done += reply.status.reply.written;
      }
      tick += kPeriod;
      audio_server::SleepUntil(tick);
    }
    cpu += ThreadCpuNanos(pthread_self()) + ThreadCpuNanos(writeThread) - start;
    periods += kPeriods;
  }
  state.counters["cpu_us_per_period"] = static_cast<double>(cpu) / 1000 / periods;
}

// The same bytes through the same hand-offs between two bare threads.
void BM_MemcpyHandoffs(benchmark::State& state) {
  std::vector<uint8_t> source(kPeriodBytes, 1), shared(kPeriodBytes), buffer(kPeriodBytes),
      ring(4 * kPeriodBytes);
  std::atomic<uint32_t> turn{0};  // 1: the worker's, 0: the producer's
  std::atomic<bool> stop{false};
  size_t ringAt = 0;
  std::thread worker([&] {
    for (;;) {
      turn.wait(0);
      if (stop) return;
      memcpy(buffer.data(), shared.data(), kPeriodBytes);
      memcpy(ring.data() + ringAt, buffer.data(), kPeriodBytes);
      ringAt = (ringAt + kPeriodBytes) % ring.size();
      benchmark::DoNotOptimize(ring.data());
      turn = 0;
      turn.notify_one();
    }
  });
  const pthread_t workerThread = worker.native_handle();
  int64_t cpu = 0, periods = 0;
  for (auto _ : state) {
    const int64_t start = ThreadCpuNanos(pthread_self()) + ThreadCpuNanos(workerThread);
    auto tick = Clock::now();
    for (int i = 0; i < kPeriods; ++i) {
      memcpy(shared.data(), source.data(), kPeriodBytes);
      turn = 1;
      turn.notify_one();
      turn.wait(1);
      tick += kPeriod;
      audio_server::SleepUntil(tick);
    }
    cpu += ThreadCpuNanos(pthread_self()) + ThreadCpuNanos(workerThread) - start;
    periods += kPeriods;
  }
  stop = true;
  turn = 1;
  turn.notify_one();
  worker.join();
  state.counters["cpu_us_per_period"] = static_cast<double>(cpu) / 1000 / periods;
}

// Every third period carries a marker (a value no other period holds); the server's observer
// notes when each marker arrives and when its device plays it out.
void BM_WriteToServerLatency(benchmark::State& state) {
  ServerDir dir;
  struct Marks {
    std::mutex mutex;
    std::map<int, Clock::time_point> written, arrived, played;
    std::map<int, uint64_t> frame;  // first frame of each marker in the server's stream
  } marks;
  cras_server::ServerOptions options;
  options.socket_dir = dir.path;
  options.on_playback_data = [&](uint32_t, uint64_t first, const int16_t* samples, size_t frames) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(marks.mutex);
    for (size_t f = 0; f < frames; ++f) {
      const int mark = samples[2 * f];
      if (mark != 0 && !marks.arrived.count(mark)) {
        marks.arrived[mark] = now;
        marks.frame[mark] = first + f;
      }
    }
  };
  options.on_playback_played = [&](uint32_t, uint64_t played) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(marks.mutex);
    for (const auto& [mark, frame] : marks.frame)
      if (frame < played && !marks.played.count(mark)) marks.played[mark] = now;
  };
  auto server = cras_server::CrasServer::Start(options);
  PreparedOut out;
  if (!server || !out.client) {
    state.SkipWithError("no stream");
    return;
  }
  std::vector<int16_t> period(kFrames * 2);
  std::vector<double> toServer, toPlayed;
  int next = 1;
  for (auto _ : state) {
    auto tick = Clock::now();
    for (int i = 0; i < kPeriods; ++i) {
      const int mark = i % 3 == 2 ? next++ : 0;
      std::fill(period.begin(), period.end(), static_cast<int16_t>(mark));
      {
        std::lock_guard<std::mutex> lock(marks.mutex);
        if (mark != 0) marks.written[mark] = Clock::now();
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(period.data());
      size_t done = 0;
      while (done < kPeriodBytes) {
        const auto reply = out.client->write(bytes + done, kPeriodBytes - done);
        if (!reply.answered || reply.status.retval != Result::OK) break;
        done += reply.status.reply.written;
      }
      // A real-time writer that woke late does not catch up with a burst: that would leave a
      // backlog in the ring for good, and measure the burst rather than the path.
      tick = std::max(tick + kPeriod, Clock::now());
      audio_server::SleepUntil(tick);
    }
  }
  // The last markers reach the device within a few periods.
  audio_server::SleepUntil(Clock::now() + 6 * kPeriod);
  std::lock_guard<std::mutex> lock(marks.mutex);
  for (const auto& [mark, written] : marks.written) {
    auto in = [&](const std::map<int, Clock::time_point>& m, std::vector<double>* out) {
      auto it = m.find(mark);
      if (it != m.end())
        out->push_back(std::chrono::duration<double>(it->second - written) / kPeriod);
    };
    in(marks.arrived, &toServer);
    in(marks.played, &toPlayed);
  }
  std::sort(toServer.begin(), toServer.end());
  std::sort(toPlayed.begin(), toPlayed.end());
  if (toServer.empty() || toPlayed.empty()) {
    state.SkipWithError("no marker arrived");
    return;
  }
  state.counters["markers"] = static_cast<double>(marks.written.size());
  state.counters["arrived"] = static_cast<double>(toServer.size());
  auto at = [](const std::vector<double>& v, double q) { return v[(v.size() - 1) * q]; };
  state.counters["to_server_median"] = at(toServer, 0.5);
  state.counters["to_server_p90"] = at(toServer, 0.9);
  state.counters["to_server_max"] = toServer.back();
  state.counters["to_played_median"] = at(toPlayed, 0.5);
  state.counters["to_played_p90"] = at(toPlayed, 0.9);
  state.counters["to_played_max"] = toPlayed.back();
}

BENCHMARK(BM_StreamWritePath)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyHandoffs)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteToServerLatency)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel_bench::InitializeInterleaved(argc, argv);
  kel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto value = [&](const char* benchmark, const std::string& counter) {
    return reporter.Value(std::string(benchmark) + "/iterations:2/real_time:" + counter);
  };
  const double path = value("BM_StreamWritePath", "cpu_us_per_period");
  const double bare = value("BM_MemcpyHandoffs", "cpu_us_per_period");
  if (path > 0 && bare > 0) {
    char detail[80];
    snprintf(detail, sizeof(detail), "[%.1f us / %.1f us]", path, bare);
    kel_bench::PrintRatio("write path CPU per 1056-frame period / bare hand-offs", path / bare,
                          "<=", 4, detail);
  }
  auto latency = [&](const char* what, const std::string& key, const char* target) {
    const double max = value("BM_WriteToServerLatency", key + "_max");
    if (max <= 0) return;
    printf("%s: median %.2f, 90%% %.2f, max %.2f periods (%.0f ms) (target <= %s)\n", what,
           value("BM_WriteToServerLatency", key + "_median"),
           value("BM_WriteToServerLatency", key + "_p90"), max, max * 22, target);
  };
  latency("write -> server WAV", "to_server", "2 periods");
  latency("write -> played out", "to_played", "2 periods + the server's buffer of 2 = 4 periods");
  benchmark::Shutdown();
  return 0;
}
