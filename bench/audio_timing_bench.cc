// The audio path's timing that the tests only bound loosely (a loaded or sanitized machine
// decides it there), each against a bare wait of the same length measured in the same round:
//  - a synthesised source's first read, which returns once half its request has accrued
//    (48 kHz stereo, 960 frames asked: 10 ms), against a 10 ms sleep;
//  - a CRAS port made without a server, which fails at its 1000 ms connection time-out, against
//    a 1000 ms sleep;
//  - the reference CRAS server's pacing of a playback stream (28 periods of 10 ms after the two
//    that fill its buffer), against a thread sleeping to the same 28 deadlines;
//  - periods the server played short while a writer fed the CRAS sink at its pace (46 periods
//    of 1056 frames), against a bare CRAS client answering from its callback; counted + 1 on
//    both sides, so that a path without any is 1.
// Rounds take turns between a figure and its baseline; ratios are medians over the rounds.

#include <cras_client.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cras_server.h"
#include "device_port_sink.h"
#include "generated_source.h"
#include "ratio_reporter.h"

namespace {

using ::android::hardware::audio::common::V6_0::AudioConfig;
using ::android::hardware::audio::common::V6_0::AudioDevice;
using ::android::hardware::audio::common::V6_0::AudioFormat;
using ::android::hardware::audio::V6_0::DeviceAddress;
using ::android::hardware::audio::V6_0::implementation::DevicePortSink;
using ::android::hardware::audio::V6_0::implementation::GeneratedSource;
using ::android::hardware::audio::V6_0::implementation::RepeatGenerator;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kRounds = 5;

AudioConfig Config(uint32_t mask, uint64_t frames) {
  AudioConfig c;
  c.sampleRateHz = 48000;
  c.channelMask = mask;
  c.format = AudioFormat::PCM_16_BIT;
  c.frameCount = frames;
  return c;
}

// A socket directory of the benchmark's own, for the CRAS clients it makes.
struct SocketDir {
  SocketDir() {
    char tmpl[] = "/tmp/kel_timing_bench.XXXXXX";
    path = mkdtemp(tmpl);
    setenv(CRAS_SOCKET_DIR_ENV, path.c_str(), 1);
  }
  ~SocketDir() { std::filesystem::remove_all(path); }
  std::string path;
};

double SleepMs(std::chrono::microseconds length) {
  const auto start = Clock::now();
  std::this_thread::sleep_for(length);
  return Ms(Clock::now() - start).count();
}

double FirstReadMs() {
  uint64_t frames = 0;
  const auto start = Clock::now();
  GeneratedSource<RepeatGenerator> source(frames, Config(0xC, 0));
  std::vector<int16_t> buf(1920);
  source.read(buf.data(), 3840);
  return Ms(Clock::now() - start).count();
}

double FailedPortMs() {
  uint64_t frames = 0;
  DeviceAddress speaker;
  speaker.device = AudioDevice::OUT_SPEAKER;
  const auto start = Clock::now();
  auto sink = DevicePortSink::create(speaker, Config(0x3, 1056), 0, frames);
  const double ms = Ms(Clock::now() - start).count();
  return sink == nullptr ? ms : 0;
}

// Times of a playback stream's callbacks.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> times;
  size_t channels = 2;
  std::vector<int16_t> tone;  // played from, when not empty
  size_t cursor = 0;
};

int Playback(cras_client*, cras_stream_id_t, uint8_t* samples, size_t frames, const timespec*,
             void* arg) {
  auto* calls = static_cast<Calls*>(arg);
  std::lock_guard<std::mutex> lock(calls->mutex);
  auto* out = reinterpret_cast<int16_t*>(samples);
  for (size_t i = 0; i < frames * calls->channels; ++i) {
    out[i] = calls->tone.empty() ? 0 : calls->tone[calls->cursor++ % calls->tone.size()];
  }
  calls->times.push_back(Clock::now());
  calls->changed.notify_all();
  return static_cast<int>(frames);
}

int Error(cras_client*, cras_stream_id_t, int, void*) { return 0; }

// A bare CRAS client with one playback stream; callbacks land in `calls`.
class BareClient {
 public:
  BareClient(size_t threshold, Calls* calls) {
    if (cras_client_create_with_type(&client_, CRAS_PLAYBACK) != 0 ||
        cras_client_connect_timeout(client_, 1000) != 0 || cras_client_run_thread(client_) != 0) {
      return;
    }
    format_ = cras_audio_format_create(SND_PCM_FORMAT_S16_LE, 48000, 2);
    params_ = cras_client_stream_params_create(CRAS_STREAM_OUTPUT, 2 * threshold, threshold, 0,
                                               CRAS_STREAM_TYPE_DEFAULT, 0, calls, Playback, Error,
                                               format_);
    added_ = cras_client_add_stream(client_, &id_, params_) == 0;
  }
  ~BareClient() {
    if (added_) cras_client_rm_stream(client_, id_);
    cras_client_destroy(client_);
    cras_client_stream_params_destroy(params_);
    cras_audio_format_destroy(format_);
  }
  bool ok() const { return added_; }

 private:
  cras_client* client_ = nullptr;
  cras_audio_format* format_ = nullptr;
  cras_stream_params* params_ = nullptr;
  cras_stream_id_t id_ = 0;
  bool added_ = false;
};

// The server's pacing of 30 callbacks of 10 ms periods: the span of the last 28, per period.
double PacedPeriodMs(const std::string& dir) {
  cras_server::ServerOptions options;
  options.socket_dir = dir;
  auto server = cras_server::CrasServer::Start(options);
  Calls calls;
  BareClient client(480, &calls);
  if (!server || !client.ok()) return 0;
  std::unique_lock<std::mutex> lock(calls.mutex);
  if (!calls.changed.wait_for(lock, std::chrono::seconds(5),
                              [&] { return calls.times.size() >= 30; })) {
    return 0;
  }
  return Ms(calls.times[29] - calls.times[1]).count() / 28;
}

double SleptPeriodMs() {
  const auto start = Clock::now();
  for (int i = 1; i <= 28; ++i) std::this_thread::sleep_until(start + i * Ms(10));
  return Ms(Clock::now() - start).count() / 28;
}

// Periods the server played short while 46 periods of a tone went to it at their pace, through
// the CRAS sink or from a bare client's callback.
double ShortPeriods(const std::string& dir, bool sink) {
  cras_server::ServerOptions options;
  options.socket_dir = dir;
  auto server = cras_server::CrasServer::Start(options);
  if (!server) return -1;
  constexpr size_t kPeriods = 46;
  std::vector<int16_t> tone(1056 * 2 * kPeriods);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>((i * 37) % 2000);
  if (sink) {
    uint64_t frames = 0;
    DeviceAddress speaker;
    speaker.device = AudioDevice::OUT_SPEAKER;
    auto port = DevicePortSink::create(speaker, Config(0x3, 1056), 0, frames);
    if (!port) return -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
    size_t written = 0;
    while (written < tone.size() * 2) {
      const ssize_t n =
          port->write(bytes + written, std::min<size_t>(1056 * 4, tone.size() * 2 - written));
      if (n < 0) return -1;
      written += static_cast<size_t>(n);
    }
  } else {
    Calls calls;
    calls.tone = tone;
    BareClient client(1056, &calls);
    if (!client.ok()) return -1;
    std::unique_lock<std::mutex> lock(calls.mutex);
    calls.changed.wait_for(lock, std::chrono::seconds(5),
                           [&] { return calls.times.size() >= kPeriods; });
  }
  uint64_t underruns = 0;
  server->WaitFor(
      [&](const std::vector<cras_server::StreamInfo>& t) {
        if (t.empty() || t[0].frames < 1056 * kPeriods) return false;
        underruns = t[0].underruns;
        return true;
      },
      std::chrono::seconds(5));
  return static_cast<double>(underruns);
}

}  // namespace

int main() {
  setenv("KEL_LOG_LEVEL", "7", 1);  // the port's own lines would only clutter the figures
  SocketDir dir;
  kel_bench::Rounds rounds;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 20; ++i) {
      rounds.Add("first read", FirstReadMs());
      rounds.Add("10 ms sleep", SleepMs(std::chrono::milliseconds(10)));
    }
    rounds.Add("failed port", FailedPortMs());
    rounds.Add("1000 ms sleep", SleepMs(std::chrono::milliseconds(1000)));
    rounds.Add("paced period", PacedPeriodMs(dir.path));
    rounds.Add("slept period", SleptPeriodMs());
    rounds.Add("short through the sink", ShortPeriods(dir.path, true) + 1);
    rounds.Add("short from a bare client", ShortPeriods(dir.path, false) + 1);
    rounds.EndRound();
  }
  char detail[96];
  snprintf(detail, sizeof(detail), "[%.2f ms / %.2f ms]", rounds.Median("first read"),
           rounds.Median("10 ms sleep"));
  kel_bench::PrintRatio("synthesised source's first read (10 ms of frames) / 10 ms sleep",
                        rounds.MedianRatio("first read", "10 ms sleep"), "<=", 1.2, detail);
  snprintf(detail, sizeof(detail), "[%.0f ms / %.0f ms]", rounds.Median("failed port"),
           rounds.Median("1000 ms sleep"));
  kel_bench::PrintRatio("CRAS port without a server (1000 ms time-out) / 1000 ms sleep",
                        rounds.MedianRatio("failed port", "1000 ms sleep"), "<=", 1.05, detail);
  snprintf(detail, sizeof(detail), "[%.2f ms / %.2f ms per period]", rounds.Median("paced period"),
           rounds.Median("slept period"));
  kel_bench::PrintRatio("CRAS server's playback pacing / sleeping to the same deadlines",
                        rounds.MedianRatio("paced period", "slept period"), "<=", 1.1, detail);
  snprintf(detail, sizeof(detail), "[%.0f / %.0f, each + 1]",
           rounds.Median("short through the sink") - 1,
           rounds.Median("short from a bare client") - 1);
  kel_bench::PrintRatio(
      "periods played short in 46 fed at pace, through the CRAS sink / from a bare client",
      rounds.MedianRatio("short through the sink", "short from a bare client"), "<=", 1.0, detail);
  return 0;
}
