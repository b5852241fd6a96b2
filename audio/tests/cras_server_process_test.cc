// The CRAS ports against the reference server running as its own process: a tone played into
// its WAV file, and the server killed in the middle of a stream.

#include <android/log.h>
#include <gtest/gtest.h>
#include <log/log_testing.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "device_port_sink.h"
#include "device_port_source.h"
#include "failure_lines.h"
#include "wav_file.h"

extern char** environ;

namespace android::hardware::audio::V6_0::implementation {
namespace {

using android::log_testing::LogCapture;
using testing::kTag;
using Clock = std::chrono::steady_clock;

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
    char tmpl[] = "/tmp/kel_cras_proc.XXXXXX";
    mDir = mkdtemp(tmpl);
    setenv(CRAS_SOCKET_DIR_ENV, mDir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(CRAS_SOCKET_DIR_ENV);
    std::filesystem::remove_all(mDir);
  }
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

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
