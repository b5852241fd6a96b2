// The service executable in its own process, reached through the devices factory it registers:
// the audio-server stand-in here plays a melody into the reference CRAS server and records one
// back, sample for sample; the service killed mid-stream leaves the client with errors, not a
// hang, and a restarted one plays again; devices and streams opened and closed many times
// leave the service's descriptors and threads where they were.

#include <dirent.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <kel/testing/temp_dir.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "cras_server.h"
#include "devices_factory.h"
#include "root_dir.h"
#include "stream_clients.h"
#include "stream_player.h"
#include "wav_file.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

using audio_server::InputStreamClient;
using audio_server::OutputStreamClient;
using audio_server::StreamFormat;
using common::V6_0::AudioConfig;
using common::V6_0::AudioFormat;
using common::V6_0::SinkMetadata;
using common::V6_0::SourceMetadata;
using testing::RootDir;
using Clock = std::chrono::steady_clock;

constexpr char kEffects[] = "vendor/lib64/hw/android.hardware.audio.effect@6.0-impl.so";
constexpr char kSoundTrigger[] = "vendor/lib64/hw/android.hardware.soundtrigger@2.2-impl.so";

// A few notes at 48 kHz stereo, the two channels apart so that a swap would show.
std::vector<int16_t> Melody(size_t frames) {
  std::vector<int16_t> samples;
  const double notes[] = {523.25, 659.25, 783.99, 1046.5};
  for (size_t f = 0; f < frames; ++f) {
    const double hz = notes[(f * 4 / frames) % 4];
    const double v = 0.3 * std::sin(2 * M_PI * hz * static_cast<double>(f) / 48000);
    samples.push_back(static_cast<int16_t>(std::lrint(v * 32767)));
    samples.push_back(static_cast<int16_t>(std::lrint(-v * 16000)));
  }
  return samples;
}

size_t Count(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    mDir = mTemp.path();
    for (const char* d : {"/hidl", "/cras", "/played"}) mkdir((mDir + d).c_str(), 0700);
    setenv("KEL_HIDL_SOCKET_DIR", (mDir + "/hidl").c_str(), 1);
    setenv("CRAS_SOCKET_DIR", (mDir + "/cras").c_str(), 1);
    mMelody = Melody(kMelodyFrames);
    cras_server::WavWriter writer;
    ASSERT_TRUE(writer.Open(mDir + "/melody.wav", 48000, 2));
    ASSERT_TRUE(writer.Append(mMelody.data(), mMelody.size() * 2));
    writer.Close();
    cras_server::ServerOptions options;
    options.socket_dir = mDir + "/cras";
    options.playback_dir = mDir + "/played";
    options.capture_wav = mDir + "/melody.wav";
    mCras = cras_server::CrasServer::Start(options);
    ASSERT_NE(mCras, nullptr);
  }

  void TearDown() override {
    if (mService > 0) StopService(SIGKILL);
    mCras.reset();
    unsetenv("KEL_HIDL_SOCKET_DIR");
    unsetenv("CRAS_SOCKET_DIR");
  }

  void StartService() {
    mService = fork();
    if (mService == 0) {
      if (chdir(mRoot.path().c_str()) != 0) _exit(127);
      execl(SERVICE_BIN, SERVICE_BIN, nullptr);
      _exit(127);
    }
  }

  // The service's exit status after sig.
  int StopService(int sig) {
    kill(mService, sig);
    int status = 0;
    waitpid(mService, &status, 0);
    mService = -1;
    return status;
  }

  // The primary device of the service process (waits for its registration).
  sp<IDevice> OpenPrimary() {
    sp<IDevicesFactory> factory = IDevicesFactory::getService();
    if (factory == nullptr) return nullptr;
    EXPECT_TRUE(factory->isRemote());
    sp<IDevice> device;
    factory->openDevice("primary", [&](Result r, const sp<IDevice>& d) {
      EXPECT_EQ(r, Result::OK);
      device = d;
    });
    return device;
  }

  static sp<IStreamOut> OpenOutput(const sp<IDevice>& device) {
    DeviceAddress speaker;
    speaker.device = AudioDevice::OUT_SPEAKER;
    AudioConfig config;
    config.sampleRateHz = 48000;
    config.channelMask = 0x3;
    config.format = AudioFormat::PCM_16_BIT;
    sp<IStreamOut> stream;
    device->openOutputStream(1, speaker, config, 0, SourceMetadata(),
                             [&](Result r, const sp<IStreamOut>& s, const AudioConfig& c) {
                               EXPECT_EQ(r, Result::OK);
                               EXPECT_EQ(c, config);
                               stream = s;
                             });
    return stream;
  }

  static sp<IStreamIn> OpenInput(const sp<IDevice>& device) {
    DeviceAddress mic;
    mic.device = AudioDevice::IN_BUILTIN_MIC;
    AudioConfig config;
    config.sampleRateHz = 48000;
    config.channelMask = 0xC;
    config.format = AudioFormat::PCM_16_BIT;
    sp<IStreamIn> stream;
    device->openInputStream(2, mic, config, 0, SinkMetadata(),
                            [&](Result r, const sp<IStreamIn>& s, const AudioConfig&) {
                              EXPECT_EQ(r, Result::OK);
                              stream = s;
                            });
    return stream;
  }

  // Plays the melody through a new output stream of device and returns the WAV the CRAS server
  // wrote for it.
  void PlayMelody(const sp<IDevice>& device, size_t streamNumber) {
    sp<IStreamOut> stream = OpenOutput(device);
    ASSERT_NE(stream, nullptr);
    StreamFormat format{.periodFrames = static_cast<size_t>(stream->getFrameCount())};
    auto out = OutputStreamClient::Prepare(stream, 4, static_cast<uint32_t>(format.periodFrames));
    ASSERT_NE(out, nullptr);
    const auto stats = audio_server::Play(*out, format, mMelody.data(), kMelodyFrames);
    EXPECT_EQ(stats.frames, kMelodyFrames);
    out.reset();
    EXPECT_EQ(stream->close(), Result::OK);
    ASSERT_TRUE(mCras->WaitFor([&](const std::vector<cras_server::StreamInfo>& streams) {
      return streams.size() >= streamNumber && streams[streamNumber - 1].frames >= kMelodyFrames;
    }));
    cras_server::WavData wav;
    ASSERT_TRUE(cras_server::ReadWav(mCras->Streams()[streamNumber - 1].wav_path, &wav));
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.channels, 2u);
    EXPECT_TRUE(wav.samples == mMelody) << "played " << wav.frames() << " frames";
  }

  static constexpr size_t kMelodyFrames = 24000;  // half a second
  // Short: the service's sockets are made under it.
  ::kel::testing::TempDir mTemp{"kel-e2e-"};
  std::string mDir;
  RootDir mRoot{{{DevicesFactory::kLegacyLibPath, DEFAULT_IMPL_LIB},
                 {kEffects, EFFECTS_LIB},
                 {kSoundTrigger, SOUND_TRIGGER_LIB}}};
  std::vector<int16_t> mMelody;
  std::unique_ptr<cras_server::CrasServer> mCras;
  pid_t mService = -1;
};

TEST_F(ServiceE2ETest, MelodyPlaysAndRecordsSampleExactThroughTheServiceProcess) {
  StartService();
  sp<IDevice> device = OpenPrimary();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->isRemote());
  EXPECT_NE(IPrimaryDevice::castFrom(device).withDefault(nullptr), nullptr);
  PlayMelody(device, 1);

  sp<IStreamIn> stream = OpenInput(device);
  ASSERT_NE(stream, nullptr);
  StreamFormat format{.periodFrames = static_cast<size_t>(stream->getFrameCount())};
  // Eight periods of room: capture runs in real time, and a reader held up on a loaded machine
  // must not lose what came in meanwhile.
  auto in = InputStreamClient::Prepare(stream, 4, static_cast<uint32_t>(format.periodFrames * 8));
  ASSERT_NE(in, nullptr);
  std::vector<int16_t> recorded;
  const size_t frames = kMelodyFrames * 3 / 2;  // past the loop point
  const auto stats = audio_server::Record(*in, format, frames, &recorded);
  EXPECT_EQ(stats.refused, 0u);
  ASSERT_EQ(recorded.size(), frames * 2);
  for (size_t i = 0; i < recorded.size(); ++i) {
    ASSERT_EQ(recorded[i], mMelody[i % mMelody.size()]) << "sample " << i;
  }
  in.reset();
  EXPECT_EQ(stream->close(), Result::OK);
  stream.clear();
  device.clear();
  const int status = StopService(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ServiceE2ETest, KilledServiceGivesErrorsAndARestartedOnePlaysAgain) {
  StartService();
  sp<IDevice> device = OpenPrimary();
  ASSERT_NE(device, nullptr);
  sp<IStreamOut> stream = OpenOutput(device);
  ASSERT_NE(stream, nullptr);
  const auto frames = static_cast<uint32_t>(stream->getFrameCount());
  auto out = OutputStreamClient::Prepare(stream, 4, frames);
  ASSERT_NE(out, nullptr);
  out->setAnswerTimeout(std::chrono::milliseconds(500));
  auto first = out->write(mMelody.data(), frames * 4);
  ASSERT_TRUE(first.answered);
  EXPECT_EQ(first.status.retval, Result::OK);

  StopService(SIGKILL);
  const auto start = Clock::now();
  EXPECT_FALSE(out->write(mMelody.data(), frames * 4).answered);
  Return<uint64_t> count = stream->getFrameCount();
  EXPECT_FALSE(count.isOk());
  EXPECT_TRUE(count.isDeadObject());
  EXPECT_FALSE(device->initCheck().isOk());
  EXPECT_FALSE(stream->close().isOk());
  EXPECT_EQ(IDevicesFactory::tryGetService(), nullptr);
  // Errors, not a hang: the unanswered write's time-out and nothing more.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  out.reset();
  stream.clear();
  device.clear();

  StartService();
  sp<IDevice> again = OpenPrimary();
  ASSERT_NE(again, nullptr);
  PlayMelody(again, 2);
}

TEST_F(ServiceE2ETest, OpeningAndClosingKeepsTheServiceFlat) {
  int cycles = 1000;
  if (const char* env = getenv("KEL_SERVICE_CYCLES")) cycles = atoi(env);
  StartService();
  auto serviceCount = [&](const char* what) {
    return Count("/proc/" + std::to_string(mService) + "/" + what);
  };
  // One connection throughout; a device kept open orders the checks after every release the
  // cycles sent (a connection's messages are served in order).
  sp<IDevicesFactory> factory = IDevicesFactory::getService();
  ASSERT_NE(factory, nullptr);
  auto open = [&] {
    sp<IDevice> device;
    factory->openDevice("primary", [&](Result, const sp<IDevice>& d) { device = d; });
    return device;
  };
  sp<IDevice> keeper = open();
  ASSERT_NE(keeper, nullptr);
  auto cycle = [&] {
    sp<IDevice> device = open();
    ASSERT_NE(device, nullptr);
    sp<IStreamOut> out = OpenOutput(device);
    sp<IStreamIn> in = OpenInput(device);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    auto writer = OutputStreamClient::Prepare(out, 4, 1056);
    auto reader = InputStreamClient::Prepare(in, 4, 720);
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    writer.reset();
    reader.reset();
    EXPECT_EQ(out->close(), Result::OK);
    // The input stream is let go without a close: dropping the last reference must do as much.
  };
  cycle();  // whatever the first streams leave for good
  ASSERT_EQ(keeper->initCheck(), Result::OK);
  const size_t fds = serviceCount("fd"), threads = serviceCount("task");
  const int ownFds = kel::testing::CountOpenFds();
  for (int i = 0; i < cycles && !HasFatalFailure(); ++i) cycle();
  ASSERT_EQ(keeper->initCheck(), Result::OK);
  EXPECT_EQ(serviceCount("fd"), fds);
  EXPECT_EQ(serviceCount("task"), threads);
  EXPECT_EQ(kel::testing::CountOpenFds(), ownFds);
  keeper.clear();
  factory.clear();
  // Under the sanitizers a leak in the service fails its exit.
  const int status = StopService(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
