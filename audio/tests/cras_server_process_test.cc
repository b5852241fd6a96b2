// The CRAS ports against the reference server running as its own process: a tone played into
// its WAV file, and the server killed in the middle of a stream.

#include <android/log.h>
#include <gtest/gtest.h>
#include <kel/testing/temp_dir.h>
#include <log/log_testing.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_port_sink.h"
#include "device_port_source.h"
#include "failure_lines.h"
#include "io_thread.h"
#include "local_device.h"
#include "stream_clients.h"
#include "stream_player.h"
#include "wav_file.h"

extern char** environ;

namespace android::hardware::audio::V6_0::implementation {
namespace {

using android::log_testing::LogCapture;
using testing::kTag;
using Clock = std::chrono::steady_clock;

// What a stream promises, whatever its code's constant says: a port that could not be made is
// tried again no sooner than a second after the attempt failed; an attempt on a server that is
// gone fails once its connection time-out, 1000 ms, is over.
constexpr std::chrono::seconds kRetryAtMostEvery{1};
constexpr std::chrono::milliseconds kConnectTimeOut{1000};

AudioConfig Config(uint32_t mask, uint64_t frames) {
  AudioConfig c;
  c.sampleRateHz = 48000;
  c.channelMask = mask;
  c.format = AudioFormat::PCM_16_BIT;
  c.frameCount = frames;
  return c;
}

DeviceAddress Device(AudioDevice device) {
  DeviceAddress d;
  d.device = device;
  return d;
}

class ServerProcess {
 public:
  ServerProcess(const std::string& socketDir, const std::string& playbackDir) {
    std::vector<std::string> args = {CRAS_SERVER_BIN, "--socket-dir", socketDir, "--playback-dir",
                                     playbackDir,     "--tone",       "1000"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A server killed earlier leaves its sockets behind; without them gone, "both sockets
    // exist" would say ready before the new server has bound them.
    unlink((socketDir + "/.cras_playback").c_str());
    unlink((socketDir + "/.cras_capture").c_str());
    if (posix_spawn(&mPid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) mPid = -1;
    // Ready once both sockets exist.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    struct stat st;
    while (Clock::now() < deadline && (stat((socketDir + "/.cras_playback").c_str(), &st) != 0 ||
                                       stat((socketDir + "/.cras_capture").c_str(), &st) != 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ServerProcess() { Stop(SIGKILL); }
  bool running() const { return mPid > 0; }
  // Sends the signal and reaps the process; its exit status, or -1.
  int Stop(int sig) {
    if (mPid <= 0) return -1;
    kill(mPid, sig);
    int status = 0;
    waitpid(mPid, &status, 0);
    mPid = -1;
    return status;
  }

 private:
  pid_t mPid = -1;
};

class CrasServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mDir = mTemp.path();
    setenv(CRAS_SOCKET_DIR_ENV, mDir.c_str(), 1);
  }
  void TearDown() override { unsetenv(CRAS_SOCKET_DIR_ENV); }
  ::kel::testing::TempDir mTemp{"kel_cras_proc."};
  std::string mDir;
};

TEST_F(CrasServerProcessTest, ToneLandsInTheWavOfTheServerProgram) {
  ServerProcess server(mDir, mDir);
  ASSERT_TRUE(server.running());
  uint64_t counter = 0;
  auto sink =
      DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(0x3, 1056), 0, counter);
  ASSERT_NE(sink, nullptr);
  const size_t frames = 10 * 1056;
  std::vector<int16_t> tone(frames * 2);
  for (size_t f = 0; f < frames; ++f) {
    const auto v = static_cast<int16_t>(std::lrint(8000 * std::sin(2 * M_PI * 1000.0 * f / 48000)));
    tone[2 * f] = tone[2 * f + 1] = v;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
  size_t done = 0;
  while (done < tone.size() * 2) {
    const ssize_t n = sink->write(bytes + done, std::min<size_t>(1056 * 4, tone.size() * 2 - done));
    ASSERT_GE(n, 0);
    done += static_cast<size_t>(n);
  }
  // Everything has left the ring once the bridge reports all frames moved.
  uint64_t moved = 0;
  TimeSpec ts;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (moved < frames && Clock::now() < deadline) {
    sink->getPresentationPosition(moved, ts);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(moved, frames);
  // The server has the last period once its file (rewritten header and all) holds it.
  cras_server::WavData wav;
  while (Clock::now() < deadline &&
         (!cras_server::ReadWav(mDir + "/playback-1.wav", &wav) || wav.frames() < frames)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sink.reset();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  ASSERT_TRUE(cras_server::ReadWav(mDir + "/playback-1.wav", &wav));
  EXPECT_EQ(wav.rate, 48000u);
  EXPECT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.samples, tone);
}

TEST_F(CrasServerProcessTest, ServerKilledMidStream) {
  auto server = std::make_unique<ServerProcess>(mDir, mDir);
  ASSERT_TRUE(server->running());
  LogCapture capture;
  uint64_t outFrames = 0, inFrames = 0;
  auto sink =
      DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(0x3, 1056), 0, outFrames);
  auto source =
      DevicePortSource::create(Device(AudioDevice::IN_BUILTIN_MIC), Config(0xC, 720), 0, inFrames);
  ASSERT_NE(sink, nullptr);
  ASSERT_NE(source, nullptr);
  std::vector<uint8_t> block(1056 * 4, 0);
  std::vector<uint8_t> in(2880);
  ASSERT_GT(sink->write(block.data(), block.size()), 0);
  ssize_t got = 0;
  while (got == 0) got = source->read(in.data(), in.size());
  ASSERT_GT(got, 0);

  server->Stop(SIGKILL);
  // Both streams hear of it, each from its own library thread.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (capture.Count(kTag, ANDROID_LOG_ERROR, "Stream error Broken pipe") < 2 &&
         Clock::now() < deadline) {
    capture.WaitFor(kTag, "Stream error Broken pipe", std::chrono::milliseconds(10));
  }
  // The ports keep answering, and say that their streams are gone.
  EXPECT_EQ(sink->write(block.data(), block.size()), -EPIPE);
  EXPECT_EQ(source->read(in.data(), in.size()), -EPIPE);
  uint64_t frames = 0, time = 0;
  EXPECT_EQ(source->getCapturePosition(frames, time), Result::OK);
  sink.reset();
  source.reset();

  // A new server brings playback back.
  server = std::make_unique<ServerProcess>(mDir, mDir);
  ASSERT_TRUE(server->running());
  sink = DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(0x3, 1056), 0, outFrames);
  ASSERT_NE(sink, nullptr);
  EXPECT_GT(sink->write(block.data(), block.size()), 0);
}

int16_t ToneSample(uint64_t frame) {
  return static_cast<int16_t>(std::lrint(8000 * std::sin(2 * M_PI * 1000.0 * frame / 48000)));
}

// The CRAS server program killed while a stream plays and records, then started again: the
// stream reports errors and keeps answering meanwhile, and plays and records again once the
// server is back.
TEST_F(CrasServerProcessTest, StreamsOutliveAServerRestart) {
  using audio_server::InputStreamClient;
  using audio_server::OutputStreamClient;
  auto server = std::make_unique<ServerProcess>(mDir, mDir);
  ASSERT_TRUE(server->running());
  LogCapture capture;
  sp<IDevice> device = new audio_server::LocalDevice();
  sp<IStreamOut> outStream;
  sp<IStreamIn> inStream;
  AudioConfig config = Config(0x3, 0);
  device->openOutputStream(
      1, Device(AudioDevice::OUT_SPEAKER), config, 0, {},
      [&](Result, const sp<IStreamOut>& s, const AudioConfig&) { outStream = s; });
  config.channelMask = 0xC;
  device->openInputStream(
      2, Device(AudioDevice::IN_BUILTIN_MIC), config, 0, {},
      [&](Result, const sp<IStreamIn>& s, const AudioConfig&) { inStream = s; });
  ASSERT_NE(outStream, nullptr);
  ASSERT_NE(inStream, nullptr);
  auto out = OutputStreamClient::Prepare(outStream, 4, 1056);
  auto in = InputStreamClient::Prepare(inStream, 4, 720);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);

  // The audio server's threads: a tone played period by period (what a write did not take is
  // written again), the microphone read, each command's answer noted.
  struct Seen {
    std::mutex mutex;
    uint64_t okWrites = 0, refusedWrites = 0, unanswered = 0, latencyAnswers = 0;
    uint64_t okReads = 0, refusedReads = 0;
    uint64_t cursor = 0;               // frames of the tone the stream has taken
    int64_t firstOkAfterRestart = -1;  // the cursor when writes were taken again
    std::vector<int16_t> recorded;     // captured since the restart
  } seen;
  std::atomic<bool> restarted{false}, stop{false};
  std::thread player([&] {
    std::vector<int16_t> period(1056 * 2);
    auto tick = Clock::now();
    while (!stop) {
      uint64_t cursor;
      {
        std::lock_guard<std::mutex> lock(seen.mutex);
        cursor = seen.cursor;
      }
      for (size_t f = 0; f < 1056; ++f) period[2 * f] = period[2 * f + 1] = ToneSample(cursor + f);
      const auto w = out->write(period.data(), period.size() * 2);
      const auto l = out->getLatency();
      std::lock_guard<std::mutex> lock(seen.mutex);
      if (!w.answered) {
        seen.unanswered++;
      } else if (w.status.retval != Result::OK) {
        seen.refusedWrites++;
      } else {
        if (restarted && seen.firstOkAfterRestart < 0) seen.firstOkAfterRestart = cursor;
        seen.okWrites++;
        seen.cursor += w.status.reply.written / 4;
      }
      if (l.answered && l.status.retval == Result::OK && l.status.reply.latencyMs == 22) {
        seen.latencyAnswers++;
      }
      tick += std::chrono::milliseconds(22);
      audio_server::SleepUntil(tick);
    }
  });
  std::thread recorder([&] {
    std::vector<int16_t> buf(720 * 2);
    while (!stop) {
      const auto r = in->read(buf.data(), buf.size() * 2);
      std::lock_guard<std::mutex> lock(seen.mutex);
      if (!r.answered) continue;
      if (r.status.retval != Result::OK) {
        seen.refusedReads++;
      } else {
        seen.okReads++;
        if (restarted && seen.firstOkAfterRestart >= 0) {
          seen.recorded.insert(seen.recorded.end(), buf.begin(),
                               buf.begin() + r.status.reply.read / 2);
        }
      }
      if (r.status.retval != Result::OK || r.status.reply.read == 0)
        audio_server::SleepUntil(Clock::now() + std::chrono::milliseconds(15));
    }
  });
  auto waitFor = [&](const std::function<bool()>& pred, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(seen.mutex);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  EXPECT_TRUE(
      waitFor([&] { return seen.okWrites >= 10 && seen.okReads >= 10; }, std::chrono::seconds(5)));

  server->Stop(SIGKILL);
  const auto killed = Clock::now();
  uint64_t latencyBefore;
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    latencyBefore = seen.latencyAnswers;
  }
  // Errors, and the stream keeps answering.
  EXPECT_TRUE(waitFor([&] { return seen.refusedWrites >= 2 && seen.refusedReads >= 2; },
                      std::chrono::seconds(10)));
  EXPECT_TRUE(
      waitFor([&] { return seen.latencyAnswers >= latencyBefore + 3; }, std::chrono::seconds(10)));
  const auto outage = Clock::now() - killed;

  // The new server writes its files apart from the old one's.
  const std::string after = mDir + "/after";
  mkdir(after.c_str(), 0755);
  server = std::make_unique<ServerProcess>(mDir, after);
  ASSERT_TRUE(server->running());
  const auto back = Clock::now();
  restarted = true;
  EXPECT_TRUE(waitFor([&] { return seen.firstOkAfterRestart >= 0; }, std::chrono::seconds(10)));
  const auto resumedAfter = Clock::now() - back;
  EXPECT_TRUE(waitFor([&] { return seen.recorded.size() >= 2 * 4800; }, std::chrono::seconds(10)));
  // Half a second more of playing through the new server.
  audio_server::SleepUntil(Clock::now() + std::chrono::milliseconds(500));
  stop = true;
  player.join();
  recorder.join();
  // Let what is in the ring reach the server before the stream goes.
  uint64_t presented = 0;
  const auto drained = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < drained) {
    const auto p = out->getPresentationPosition();
    if (p.answered && p.status.reply.presentationPosition.frames == presented && presented > 0)
      break;
    presented = p.status.reply.presentationPosition.frames;
    audio_server::SleepUntil(Clock::now() + std::chrono::milliseconds(50));
  }
  EXPECT_EQ(outStream->close(), Result::OK);
  EXPECT_EQ(inStream->close(), Result::OK);
  EXPECT_EQ(server->Stop(SIGTERM), 0);

  // The new server's file continues the tone where the refused writes left it, sample for
  // sample; the capture through the new server is its tone from the start.
  // Its one playback stream (numbered among its streams in the order they came).
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(after)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  cras_server::WavData wav;
  ASSERT_TRUE(cras_server::ReadWav(files[0], &wav));
  ASSERT_GE(seen.firstOkAfterRestart, 0);
  ASSERT_GT(wav.frames(), 48000u / 4);
  for (size_t f = 0; f < wav.frames(); ++f) {
    ASSERT_EQ(wav.samples[2 * f], ToneSample(seen.firstOkAfterRestart + f)) << "frame " << f;
    ASSERT_EQ(wav.samples[2 * f + 1], wav.samples[2 * f]) << "frame " << f;
  }
  std::vector<int16_t> expected(seen.recorded.size());
  for (size_t f = 0; f < expected.size() / 2; ++f) {
    const auto v = static_cast<int16_t>(
        std::lrint(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(f) / 48000) * 32767));
    expected[2 * f] = expected[2 * f + 1] = v;
  }
  EXPECT_EQ(seen.recorded, expected);
  EXPECT_EQ(seen.unanswered, 0u);
  EXPECT_EQ(capture.Count(kTag, ANDROID_LOG_ERROR, "Stream error Broken pipe"), 2u);
  const size_t attempts = capture.CountContaining(kTag, "Couldn't connect to server");
  // While the server was gone, each direction's attempts (each begins with its bridge's first
  // line) came no closer than a failed attempt's time-out and the retry interval apart.
  const auto down = std::chrono::duration_cast<std::chrono::milliseconds>(outage + resumedAfter);
  for (const char* bridge : {"Cras audio out bridge", "Cras audio in bridge"}) {
    SCOPED_TRACE(bridge);
    std::vector<Clock::time_point> starts;
    for (const auto& e : capture.Find(kTag, ANDROID_LOG_INFO)) {
      if (e.text == bridge && e.time >= killed) starts.push_back(e.time);
    }
    EXPECT_GE(starts.size(), 2u);  // the one that failed, the one that reached the new server
    for (size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(starts[i] - starts[i - 1], kConnectTimeOut + kRetryAtMostEvery) << "attempt " << i;
    }
  }
  GTEST_LOG_(INFO) << "server down " << down.count() << " ms: " << seen.refusedWrites
                   << " writes and " << seen.refusedReads << " reads refused, " << attempts
                   << " connection attempts, every latency query answered; writes taken again "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(resumedAfter).count()
                   << " ms after the server was back";
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
