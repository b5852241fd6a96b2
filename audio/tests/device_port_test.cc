// Device port factories, the CRAS ports and the CRAS bridge against the reference CRAS server.

#include <android/log.h>
#include <cras_client_testing.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <kel/testing/temp_dir.h>
#include <kel/testing/thread_count.h>
#include <log/log_testing.h>
#include <stdlib.h>
#include <utils/Timers.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "cras_bridge.h"
#include "cras_server.h"
#include "device_port_sink.h"
#include "device_port_source.h"
#include "failure_lines.h"
#include "generated_source.h"
#include "wav_file.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

using android::log_testing::LogCapture;
using cras::CrasBridge;
using cras_server::CrasServer;
using cras_server::ServerOptions;
using cras_server::StreamInfo;
using kel::testing::SteadyThreadCount;
using kel::testing::ThreadCountOnceSettled;
using testing::CountFailureLines;
using testing::CountNumberedLines;
using testing::kTag;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a loaded or sanitized machine may add to a wait that ends on time: where a time-out is
// the behaviour, the bound leaves this much room (the exact figures are audio_timing_bench's).
constexpr milliseconds kLoadedMachine{2000};

AudioConfig Config(uint32_t rate, uint32_t mask, uint64_t frames,
                   AudioFormat format = AudioFormat::PCM_16_BIT) {
  AudioConfig c;
  c.sampleRateHz = rate;
  c.channelMask = mask;
  c.format = format;
  c.frameCount = frames;
  return c;
}

DeviceAddress Device(AudioDevice device) {
  DeviceAddress d;
  d.device = device;
  return d;
}

// Index of the first line with this text, or -1.
int IndexOf(const LogCapture& capture, const std::string& text) {
  const auto entries = capture.Find(kTag);
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].text == text) return static_cast<int>(i);
  return -1;
}

std::vector<int16_t> Tone(double hz, uint32_t rate, uint32_t channels, size_t frames,
                          double amplitude = 0.5) {
  std::vector<int16_t> out(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    const double v = amplitude * std::sin(2 * M_PI * hz * static_cast<double>(f) / rate);
    for (uint32_t c = 0; c < channels; ++c)
      out[f * channels + c] = static_cast<int16_t>(std::lrint(v * 32767.0));
  }
  return out;
}

// Energy of one channel of interleaved samples at frequency f (Goertzel).
double PowerAt(const std::vector<int16_t>& x, size_t channels, double f, uint32_t rate) {
  const double coeff = 2 * std::cos(2 * M_PI * f / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < x.size(); i += channels) {
    const double s0 = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

class DevicePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    setenv(CRAS_SOCKET_DIR_ENV, dir_.c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    unsetenv(CRAS_SOCKET_DIR_ENV);
  }

  void StartServer(ServerOptions options = {}) {
    options.socket_dir = dir_;
    options.verbose = getenv("KEL_CRAS_SERVER_VERBOSE") != nullptr;
    if (options.playback_dir.empty()) options.playback_dir = dir_;
    std::string error;
    server_ = CrasServer::Start(options, &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  void StartQuietServer() {
    ServerOptions o;
    o.run_streams = false;
    StartServer(o);
  }

  ::kel::testing::TempDir temp_{"kel_audio_test."};
  std::string dir_;
  std::unique_ptr<CrasServer> server_;
};

TEST_F(DevicePortTest, FactoriesRefuseFormatsAndDevicesTheyDoNotServe) {
  struct Case {
    const char* what;
    bool sink;
    uint32_t device;
    AudioFormat format;
    const char* line;  // the text after "create:<line>"
  };
  const Case cases[] = {
      {"sink, float", true, 0x2, AudioFormat::PCM_FLOAT, " Only PCM_16_BIT is supported"},
      {"sink, wired headset", true, 0x4, AudioFormat::PCM_16_BIT, " unsupported device: 4"},
      {"sink, speaker and headset", true, 0x6, AudioFormat::PCM_16_BIT, " unsupported device: 6"},
      {"sink, input device", true, 0x80000004, AudioFormat::PCM_16_BIT,
       " unsupported device: 80000004"},
      {"source, float", false, 0x80000004, AudioFormat::PCM_FLOAT, " Only PCM_16_BIT is supported"},
      {"source, 8 bit fm tuner", false, 0x80002000, AudioFormat::PCM_8_BIT,
       " Only PCM_16_BIT is supported"},
      {"source, wired headset", false, 0x80000010, AudioFormat::PCM_16_BIT,
       " unsupported device: 80000010"},
      {"source, output device", false, 0x2, AudioFormat::PCM_16_BIT, " unsupported device: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    uint64_t frames = 0;
    const DeviceAddress address = Device(static_cast<AudioDevice>(c.device));
    const AudioConfig config = Config(48000, c.sink ? 0x3 : 0xC, 1056, c.format);
    if (c.sink) {
      EXPECT_EQ(DevicePortSink::create(address, config, 0, frames), nullptr);
    } else {
      EXPECT_EQ(DevicePortSource::create(address, config, 0, frames), nullptr);
    }
    EXPECT_EQ(CountNumberedLines(capture, "create:", c.line), 1u);
    EXPECT_EQ(CountFailureLines(capture, c.sink ? "device_port_sink" : "device_port_source",
                                "create", "nullptr"),
              1u);
    EXPECT_EQ(capture.Find(kTag, ANDROID_LOG_ERROR).size(), 2u);
  }
}

TEST_F(DevicePortTest, SynthesisedSourcesNeedNoServer) {
  uint64_t frames = 0;
  auto fm = DevicePortSource::create(Device(AudioDevice::IN_FM_TUNER), Config(48000, 0xC, 720), 0,
                                     frames);
  auto rx = DevicePortSource::create(Device(AudioDevice::IN_TELEPHONY_RX), Config(8000, 0x10, 128),
                                     0, frames);
  EXPECT_NE(dynamic_cast<GeneratedSource<RepeatGenerator>*>(fm.get()), nullptr);
  EXPECT_NE(dynamic_cast<GeneratedSource<BusySignalGenerator>*>(rx.get()), nullptr);
}

TEST_F(DevicePortTest, CrasPortsFailWithinTheConnectTimeOutWithoutAServer) {
  for (bool sink : {true, false}) {
    SCOPED_TRACE(sink ? "sink" : "source");
    LogCapture capture;
    uint64_t frames = 0;
    const auto start = Clock::now();
    if (sink) {
      EXPECT_EQ(DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(48000, 0x3, 1056),
                                       0, frames),
                nullptr);
    } else {
      EXPECT_EQ(DevicePortSource::create(Device(AudioDevice::IN_BUILTIN_MIC),
                                         Config(48000, 0xC, 720), 0, frames),
                nullptr);
    }
    // The time-out, not a hang.
    EXPECT_LT(Clock::now() - start, milliseconds(1000) + kLoadedMachine);
    EXPECT_EQ(capture.CountContaining(kTag, "Couldn't connect to server. error -"), 1u);
    EXPECT_EQ(CountFailureLines(capture, sink ? "device_port_sink" : "device_port_source", "create",
                                "nullptr"),
              1u);
    EXPECT_TRUE(capture.Contains(kTag, ANDROID_LOG_INFO, "Cras bridge deconstructed."));
    EXPECT_FALSE(capture.Contains(kTag, ANDROID_LOG_INFO, "Cras bridge opened."));
    if (sink) {
      // Logged before the bridge is tried.
      const int constructed = IndexOf(capture, "CrasSink constructed");
      ASSERT_GE(constructed, 0);
      EXPECT_LT(constructed, IndexOf(capture, "Cras audio out bridge"));
    }
  }
}

// A configuration that gives no period or no ring is refused before any connection is tried:
// no server is running, so reaching for one would cost the whole connect time-out.
TEST_F(DevicePortTest, OpenRefusesConfigurationsWithoutPeriodOrRing) {
  struct Case {
    const char* what;
    cras::AUDIO_DIRECTION direction;
    AudioConfig config;
  };
  const Case cases[] = {
      {"rate 0", cras::AUDIO_DIRECTION_OUTPUT, Config(0, 0x3, 1056)},
      {"no channels", cras::AUDIO_DIRECTION_INPUT, Config(48000, 0, 720)},
      {"frame count 0", cras::AUDIO_DIRECTION_OUTPUT, Config(48000, 0x3, 0)},
      {"ring just over 2 GiB", cras::AUDIO_DIRECTION_INPUT,
       Config(48000, 0xC, uint64_t{INT32_MAX} / 16 + 1)},
      {"ring size wraps around", cras::AUDIO_DIRECTION_OUTPUT,
       Config(48000, 0x3, uint64_t{1} << 62)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    EXPECT_EQ(CrasBridge::Open(c.direction, c.config), nullptr);
    EXPECT_EQ(capture.CountContaining(kTag, "Cras bridge cannot serve sample_rate "), 1u);
    // Without a server, any attempt would have failed and said so.
    EXPECT_EQ(capture.CountContaining(kTag, "Couldn't connect to server"), 0u);
    EXPECT_TRUE(capture.Contains(kTag, ANDROID_LOG_INFO, "Cras bridge deconstructed."));
  }
  // Through the factory the refusal is the factory's failure line.
  LogCapture capture;
  uint64_t frames = 0;
  EXPECT_EQ(
      DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(0, 0x3, 1056), 0, frames),
      nullptr);
  EXPECT_EQ(CountFailureLines(capture, "device_port_sink", "create", "nullptr"), 1u);
}

// A stream the server refuses, or a server that goes away between the connection and the new
// stream: the bridge lets go of everything it made, each thing once.
TEST_F(DevicePortTest, FailuresInsidePrepareReleaseEverythingOnce) {
  struct Case {
    const char* what;
    cras_server::AddStreamAnswer answer;
    const char* line;
  };
  const Case cases[] = {
      {"stream refused", cras_server::AddStreamAnswer::kRefuse,
       "cras_client add stream failed, error -22"},
      {"server gone", cras_server::AddStreamAnswer::kHangUp,
       "cras_client add stream failed, error -32"},
  };
  const int fds = kel::testing::CountOpenFds();
  for (const Case& c : cases) {
    ServerOptions o;
    o.add_stream = c.answer;
    StartServer(o);
    for (auto direction : {cras::AUDIO_DIRECTION_OUTPUT, cras::AUDIO_DIRECTION_INPUT}) {
      SCOPED_TRACE(::testing::Message() << c.what << (direction ? ", input" : ", output"));
      const int threads = SteadyThreadCount();
      LogCapture capture;
      EXPECT_EQ(CrasBridge::Open(direction, Config(48000, direction ? 0xC : 0x3, 720)), nullptr);
      EXPECT_EQ(capture.Count(kTag, ANDROID_LOG_ERROR, c.line), 1u);
      EXPECT_EQ(capture.Count(kTag, ANDROID_LOG_INFO, "Cras bridge deconstructed."), 1u);
      EXPECT_EQ(capture.CountContaining(kTag, "Cras bridge prepare ok"), 0u);
      EXPECT_EQ(cras_testing::GetLiveObjects(), cras_testing::LiveObjects());
      EXPECT_EQ(ThreadCountOnceSettled(threads), threads);
    }
    server_.reset();
    EXPECT_EQ(kel::testing::CountOpenFds(), fds);
  }
}

// A server that accepts and never answers, and one whose listen queue is full: the factories
// give up within the connect time-out instead of holding the stream's thread.
TEST_F(DevicePortTest, UnresponsiveServersCostOnlyTheConnectTimeOut) {
  for (bool saturated : {false, true}) {
    SCOPED_TRACE(saturated ? "full listen queue" : "silent server");
    std::unique_ptr<cras_server::SaturatedServer> busy;
    if (saturated) {
      std::string error;
      busy = cras_server::SaturatedServer::Start(dir_, &error);
      ASSERT_NE(busy, nullptr) << error;
    } else {
      ServerOptions o;
      o.greet = false;
      StartServer(o);
    }
    for (bool sink : {true, false}) {
      LogCapture capture;
      uint64_t frames = 0;
      auto attempt = std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        const bool made =
            sink ? DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER),
                                          Config(48000, 0x3, 1056), 0, frames) != nullptr
                 : DevicePortSource::create(Device(AudioDevice::IN_BUILTIN_MIC),
                                            Config(48000, 0xC, 720), 0, frames) != nullptr;
        return std::make_pair(made, Clock::now() - start);
      });
      const bool returned = attempt.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      // Closing the listeners releases a connect stuck in the kernel, so a failure ends here.
      if (!returned) busy.reset();
      const auto [made, elapsed] = attempt.get();
      ASSERT_TRUE(returned) << (sink ? "sink" : "source") << " still connecting after 5 s";
      EXPECT_FALSE(made);
      EXPECT_GE(elapsed, milliseconds(1000));
      EXPECT_LT(elapsed, milliseconds(1000) + kLoadedMachine);
      EXPECT_EQ(capture.Count(kTag, ANDROID_LOG_ERROR, "Couldn't connect to server. error -110"),
                1u);
      EXPECT_EQ(CountFailureLines(capture, sink ? "device_port_sink" : "device_port_source",
                                  "create", "nullptr"),
                1u);
    }
    server_.reset();
  }
}

// Ports made and dropped a hundred times leave no descriptor, thread or library object behind.
TEST_F(DevicePortTest, PortCyclesLeaveNothingBehind) {
  StartServer();
  uint64_t outFrames = 0, inFrames = 0;
  // A ring full of audio: the server's requests are answered at once, so a removal does not
  // wait out a callback that waits for data.
  const std::vector<uint8_t> block(4 * 1056 * 4, 1);
  std::vector<uint8_t> in(720 * 4);
  // One cycle first: whatever is made once per process is made by then.
  {
    auto sink = DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(48000, 0x3, 1056),
                                       0, outFrames);
    ASSERT_NE(sink, nullptr);
  }
  // The server closes its end of a connection once it sees the client gone.
  ASSERT_TRUE(server_->WaitForClients(0));
  const int fds = kel::testing::CountOpenFds();
  const int threads = SteadyThreadCount();
  for (int cycle = 0; cycle < 100; ++cycle) {
    auto sink = DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(48000, 0x3, 1056),
                                       0, outFrames);
    auto source = DevicePortSource::create(Device(AudioDevice::IN_BUILTIN_MIC),
                                           Config(48000, 0xC, 720), 0, inFrames);
    ASSERT_NE(sink, nullptr);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(ThreadCountOnceSettled(threads + 2), threads + 2);
    EXPECT_EQ(sink->write(block.data(), block.size()), static_cast<ssize_t>(block.size()));
    EXPECT_GE(source->read(in.data(), in.size()), 0);
  }
  ASSERT_TRUE(server_->WaitForClients(0));
  EXPECT_EQ(kel::testing::CountOpenFds(), fds);
  EXPECT_EQ(ThreadCountOnceSettled(threads), threads);
  EXPECT_EQ(cras_testing::GetLiveObjects(), cras_testing::LiveObjects());
  EXPECT_TRUE(server_->WaitFor([](const std::vector<StreamInfo>& t) {
    if (t.size() != 201) return false;
    for (const StreamInfo& i : t)
      if (i.active) return false;
    return true;
  }));
}

TEST_F(DevicePortTest, OpenSetsUpTheStreamTheServerSees) {
  StartQuietServer();
  struct Case {
    cras::AUDIO_DIRECTION direction;
    AudioConfig config;
    const char* directionLine;
    const char* configLine;
    uint64_t period;
    int32_t ring;
    size_t frameBytes;
  };
  const Case cases[] = {
      {cras::AUDIO_DIRECTION_OUTPUT, Config(48000, 0x3, 1056), "Cras audio out bridge",
       "Cras bridge sample_rate 48000, channels 2, cfg.frameCount 1056", 22000, 16896, 4},
      {cras::AUDIO_DIRECTION_INPUT, Config(48000, 0xC, 720), "Cras audio in bridge",
       "Cras bridge sample_rate 48000, channels 2, cfg.frameCount 720", 15000, 11520, 4},
      {cras::AUDIO_DIRECTION_INPUT, Config(16000, 0x10, 240), "Cras audio in bridge",
       "Cras bridge sample_rate 16000, channels 1, cfg.frameCount 240", 15000, 1920, 2},
      {cras::AUDIO_DIRECTION_OUTPUT, Config(44100, 0x1, 976), "Cras audio out bridge",
       "Cras bridge sample_rate 44100, channels 1, cfg.frameCount 976", 22131, 7808, 2},
  };
  uint32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configLine);
    LogCapture capture;
    auto bridge = CrasBridge::Open(c.direction, c.config);
    ASSERT_NE(bridge, nullptr);
    ++number;
    EXPECT_EQ(bridge->period_us(), c.period);
    EXPECT_EQ(bridge->ring_buffer()->capacity(), c.ring);
    EXPECT_EQ(bridge->frame_bytes(), c.frameBytes);
    EXPECT_EQ(bridge->frames(), 0u);
    const char* expected[] = {c.directionLine, c.configLine, "Cras bridge CreateAndConnected",
                              "Cras bridge opened."};
    int last = -1;
    for (const char* line : expected) {
      const int at = IndexOf(capture, line);
      EXPECT_GT(at, last) << line;
      last = at;
    }
    EXPECT_EQ(capture.CountContaining(kTag, "Cras bridge prepare ok, stream id "), 1u);
    const StreamInfo info = server_->Streams().at(number - 1);
    EXPECT_TRUE(info.active);
    EXPECT_EQ(info.direction, c.direction == cras::AUDIO_DIRECTION_INPUT ? 1u : 0u);
    EXPECT_EQ(info.rate, c.config.sampleRateHz);
    EXPECT_EQ(info.channels, c.frameBytes / 2);
    EXPECT_EQ(info.cb_threshold, c.config.frameCount);
    EXPECT_EQ(info.buffer_frames, 2 * c.config.frameCount);
    EXPECT_EQ(info.client_type, 5u);
    bridge.reset();
    EXPECT_TRUE(capture.Contains(kTag, ANDROID_LOG_INFO, "Cras bridge deconstructed."));
    EXPECT_TRUE(server_->WaitFor(
        [&](const std::vector<StreamInfo>& t) { return !t.at(number - 1).active; }));
  }
}

TEST_F(DevicePortTest, EmptyRequestsAreRefusedWithTheirLines) {
  StartQuietServer();
  auto out = CrasBridge::Open(cras::AUDIO_DIRECTION_OUTPUT, Config(48000, 0x3, 1056));
  auto in = CrasBridge::Open(cras::AUDIO_DIRECTION_INPUT, Config(48000, 0xC, 720));
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  uint8_t buf[64] = {};
  LogCapture capture;
  EXPECT_EQ(out->AudioOutWrite(buf, 0), 0u);
  EXPECT_EQ(out->AudioOutReadByFrames(buf, 0), 0u);
  EXPECT_EQ(in->AudioInRead(buf, 0), -22);
  EXPECT_EQ(cras::OnDataReceived(nullptr, 0, buf, 0, nullptr, in.get()), 0);
  struct Line {
    const char* prefix;
    const char* suffix;
  };
  for (const Line& l : {Line{"AudioOutWrite,", ", the audio data size to write must > 0"},
                        Line{"AudioOutReadByFrames,", ", request audio data size must > 0"},
                        Line{"AudioInRead,", ", request audio data size must > 0"},
                        Line{"AudioInWriteByFrames,", ", the audio data size to write must > 0"}}) {
    EXPECT_EQ(CountNumberedLines(capture, l.prefix, l.suffix), 1u) << l.prefix;
  }
  EXPECT_TRUE(
      capture.Contains(kTag, ANDROID_LOG_ERROR, "OnDataReceived write to message queue failed"));
  EXPECT_EQ(out->frames(), 0u);
}

// The playback side with no CRAS thread pulling: the test plays the audio thread.
TEST_F(DevicePortTest, PlaybackRingWrapsAndFillsUp) {
  StartQuietServer();
  auto bridge = CrasBridge::Open(cras::AUDIO_DIRECTION_OUTPUT, Config(48000, 0x3, 1056));
  ASSERT_NE(bridge, nullptr);
  const size_t capacity = 16896;
  std::vector<uint8_t> in(3 * capacity);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13 + i / 256);
  std::vector<uint8_t> out(capacity);

  EXPECT_EQ(bridge->AudioOutWrite(in.data(), 16000), 16000u);
  EXPECT_EQ(bridge->AudioOutReadByFrames(out.data(), 3900), 3900u);
  EXPECT_EQ(memcmp(out.data(), in.data(), 15600), 0);
  // 896 bytes go up to the end of the ring, the other 9104 to its start.
  EXPECT_EQ(bridge->AudioOutWrite(in.data() + 16000, 10000), 10000u);
  // Held: 400 + 10000 bytes from position 15600; the first chunk ends at the buffer's end.
  EXPECT_EQ(bridge->AudioOutReadByFrames(out.data(), 4000), (capacity - 15600) / 4);
  EXPECT_EQ(memcmp(out.data(), in.data() + 15600, capacity - 15600), 0);
  EXPECT_EQ(bridge->AudioOutReadByFrames(out.data(), 4000), (26000 - capacity) / 4);
  EXPECT_EQ(memcmp(out.data(), in.data() + capacity, 26000 - capacity), 0);
  EXPECT_EQ(bridge->frames(), 26000u / 4);

  // A trailing partial frame is not taken.
  EXPECT_EQ(bridge->AudioOutWrite(in.data(), 7), 4u);
  EXPECT_EQ(bridge->AudioOutWrite(in.data(), 3), 0u);
  // Fill up; the next write waits one period for room, then takes nothing.
  EXPECT_EQ(bridge->AudioOutWrite(in.data(), 2 * capacity), capacity - 4);
  const auto start = Clock::now();
  EXPECT_EQ(bridge->AudioOutWrite(in.data(), 4), 0u);
  EXPECT_GE(Clock::now() - start, milliseconds(22));
}

TEST_F(DevicePortTest, PlaybackCallbackWaitsForDataThenGivesUp) {
  StartQuietServer();
  auto bridge = CrasBridge::Open(cras::AUDIO_DIRECTION_OUTPUT, Config(48000, 0x3, 1056));
  ASSERT_NE(bridge, nullptr);
  LogCapture capture;
  std::vector<uint8_t> out(1056 * 4);
  const auto start = Clock::now();
  EXPECT_EQ(cras::OnDataRequested(nullptr, 0, out.data(), 1056, nullptr, bridge.get()), 0);
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  EXPECT_TRUE(
      capture.Contains(kTag, ANDROID_LOG_ERROR, "OnDataRequested read from message queue failed"));
  // Data written by another thread while the callback waits wakes it: the writer writes once
  // the callback is waiting. (Should the machine hold the writer back until the wait is over,
  // the bytes are taken and the round run again.)
  int got = 0;
  for (int round = 0; round < 5 && got != 100; ++round) {
    std::thread writer([&] {
      while (!bridge->ring_buffer()->consumerWaitingForTesting()) std::this_thread::yield();
      const std::vector<uint8_t> data(400, 0x5a);
      bridge->AudioOutWrite(data.data(), data.size());
    });
    got = cras::OnDataRequested(nullptr, 0, out.data(), 1056, nullptr, bridge.get());
    writer.join();
    if (got == 0) bridge->AudioOutReadByFrames(out.data(), 1056);
  }
  EXPECT_EQ(got, 100);
  EXPECT_EQ(out[0], 0x5a);
  EXPECT_EQ(out[399], 0x5a);
}

TEST_F(DevicePortTest, CaptureRingTakesWholeFramesAndRefusesWhenFull) {
  StartQuietServer();
  auto bridge = CrasBridge::Open(cras::AUDIO_DIRECTION_INPUT, Config(48000, 0xC, 720));
  ASSERT_NE(bridge, nullptr);
  std::vector<uint8_t> samples(720 * 4);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7);
  for (int period = 0; period < 4; ++period)
    EXPECT_EQ(cras::OnDataReceived(nullptr, 0, samples.data(), 720, nullptr, bridge.get()), 720);
  {
    LogCapture capture;
    const auto start = Clock::now();
    EXPECT_EQ(cras::OnDataReceived(nullptr, 0, samples.data(), 720, nullptr, bridge.get()), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(15));
    EXPECT_TRUE(
        capture.Contains(kTag, ANDROID_LOG_ERROR, "OnDataReceived write to message queue failed"));
  }
  std::vector<uint8_t> out(4000);
  // Only whole frames are handed out; the rest stays for the next read.
  EXPECT_EQ(bridge->AudioInRead(out.data(), 1003), 1000);
  EXPECT_EQ(memcmp(out.data(), samples.data(), 1000), 0);
  EXPECT_EQ(bridge->AudioInRead(out.data(), 3), 0);
  EXPECT_EQ(bridge->AudioInRead(out.data(), 4000), 4000);
  for (size_t i = 0; i < 4000; ++i) ASSERT_EQ(out[i], samples[(1000 + i) % 2880]) << i;
  EXPECT_EQ(bridge->frames(), 5000u / 4);
  // Room again: the next period is taken.
  EXPECT_EQ(cras::OnDataReceived(nullptr, 0, samples.data(), 720, nullptr, bridge.get()), 720);
}

TEST_F(DevicePortTest, CaptureReadTimesOutOnAnEmptyRing) {
  StartQuietServer();
  auto bridge = CrasBridge::Open(cras::AUDIO_DIRECTION_INPUT, Config(16000, 0x10, 240));
  ASSERT_NE(bridge, nullptr);
  uint8_t out[480];
  const auto start = Clock::now();
  EXPECT_EQ(bridge->AudioInRead(out, sizeof(out)), 0);
  EXPECT_GE(Clock::now() - start, milliseconds(100));
}

TEST_F(DevicePortTest, StreamErrorsAreOnlyLogged) {
  LogCapture capture;
  EXPECT_EQ(cras::OnStreamError(nullptr, 1, EPIPE, nullptr), 0);
  EXPECT_EQ(cras::OnStreamError(nullptr, 1, -EIO, nullptr), 0);
  EXPECT_TRUE(capture.Contains(kTag, ANDROID_LOG_ERROR, "Stream error Broken pipe"));
  EXPECT_TRUE(capture.Contains(kTag, ANDROID_LOG_ERROR, "Stream error Input/output error"));
}

TEST_F(DevicePortTest, PositionsOfTheCrasPorts) {
  StartServer();
  uint64_t outCounter = 777, inCounter = 555;
  auto sink = DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(48000, 0x3, 1056), 0,
                                     outCounter);
  auto source = DevicePortSource::create(Device(AudioDevice::IN_BUILTIN_MIC),
                                         Config(48000, 0xC, 720), 0, inCounter);
  ASSERT_NE(sink, nullptr);
  ASSERT_NE(source, nullptr);
  const std::vector<uint8_t> data(1056 * 4 * 2, 1);
  ASSERT_EQ(sink->write(data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(server_->WaitFor(
      [](const std::vector<StreamInfo>& t) { return t.size() == 2 && t[0].frames >= 1056; }));
  std::vector<uint8_t> in(2880);
  ssize_t got = 0;
  while (got == 0) got = source->read(in.data(), in.size());
  ASSERT_GT(got, 0);

  uint64_t frames = 0;
  TimeSpec ts;
  const nsecs_t before = systemTime(SYSTEM_TIME_MONOTONIC);
  EXPECT_EQ(sink->getPresentationPosition(frames, ts), Result::NOT_SUPPORTED);
  const nsecs_t after = systemTime(SYSTEM_TIME_MONOTONIC);
  EXPECT_GE(frames, 1056u);
  EXPECT_LE(frames, 2 * 1056u);
  EXPECT_EQ(outCounter, frames);
  const nsecs_t stamp = static_cast<nsecs_t>(ts.tvSec) * 1000000000 + ts.tvNSec;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  uint64_t time = 0;
  EXPECT_EQ(source->getCapturePosition(frames, time), Result::OK);
  EXPECT_EQ(frames, static_cast<uint64_t>(got) / 4);
  EXPECT_EQ(inCounter, frames);
  EXPECT_GE(static_cast<nsecs_t>(time), after);
}

// End to end: one second of a 1 kHz tone written through the sink comes out of the server's
// WAV file complete, in order and at 1 kHz.
// Blocks of a period, and blocks of 1000 frames, whose ends fall anywhere in the ring: the
// server then sometimes gets a chunk cut at the ring's end, which goes out as a short period,
// and asks for the rest at once, so no period is missed.
TEST_F(DevicePortTest, PlaybackToneReachesTheServerWavIntact) {
  StartServer();
  uint32_t number = 0;
  for (size_t blockFrames : {size_t{1056}, size_t{1000}}) {
    SCOPED_TRACE(::testing::Message() << "blocks of " << blockFrames << " frames");
    const size_t index = number++;
    uint64_t counter = 0;
    auto sink = DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(48000, 0x3, 1056),
                                       0, counter);
    ASSERT_NE(sink, nullptr);
    const size_t kFrames = 46 * 1056;  // about a second, in whole periods
    const auto tone = Tone(1000, 48000, 2, kFrames);
    const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data());
    const size_t total = tone.size() * 2;
    size_t written = 0;
    while (written < total) {
      const size_t block = std::min<size_t>(blockFrames * 4, total - written);
      const ssize_t n = sink->write(bytes + written, block);
      ASSERT_GE(n, 0);
      written += static_cast<size_t>(n);
    }
    // Whether the server ever ran short meanwhile is up to the machine's load here (any of three
    // threads held back makes it so); audio_timing_bench counts it. The file is whole either way.
    uint64_t underruns = 0;
    ASSERT_TRUE(server_->WaitFor(
        [&](const std::vector<StreamInfo>& t) {
          if (t.size() != index + 1 || t[index].frames < kFrames) return false;
          underruns = t[index].underruns;
          return true;
        },
        std::chrono::seconds(10)));
    GTEST_LOG_(INFO) << underruns << " periods played short";
    const std::string path = server_->Streams()[index].wav_path;
    sink.reset();
    ASSERT_TRUE(
        server_->WaitFor([&](const std::vector<StreamInfo>& t) { return !t[index].active; }));

    cras_server::WavData wav;
    ASSERT_TRUE(cras_server::ReadWav(path, &wav));
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.channels, 2u);
    ASSERT_EQ(wav.samples.size(), tone.size());
    EXPECT_EQ(wav.samples, tone);
    const double p1000 = PowerAt(wav.samples, 2, 1000, 48000);
    for (double other : {500.0, 900.0, 1100.0, 2000.0})
      EXPECT_LT(PowerAt(wav.samples, 2, other, 48000), p1000 / 1000) << other;
  }
}

// A tone fed by the server is read back through the source, sample for sample.
TEST_F(DevicePortTest, CaptureToneFromTheServerIsReadBack) {
  ServerOptions o;
  o.tone_hz = 1000;
  o.tone_amplitude = 0.5;
  StartServer(o);
  uint64_t counter = 0;
  auto source = DevicePortSource::create(Device(AudioDevice::IN_BUILTIN_MIC),
                                         Config(48000, 0xC, 720), 0, counter);
  ASSERT_NE(source, nullptr);
  std::vector<int16_t> got;
  std::vector<int16_t> buf(1440);
  // 100 ms is enough to see the tone whole; a longer read only widens the window in which a
  // stalled test thread on a loaded machine lets the ring overflow.
  while (got.size() < 2 * 4800) {
    const ssize_t n = source->read(buf.data(), buf.size() * 2);
    ASSERT_GE(n, 0);
    ASSERT_EQ(n % 4, 0);
    got.insert(got.end(), buf.begin(), buf.begin() + n / 2);
  }
  const auto expect = Tone(1000, 48000, 2, got.size() / 2);
  EXPECT_EQ(got, expect);
  uint64_t frames = 0, time = 0;
  EXPECT_EQ(source->getCapturePosition(frames, time), Result::OK);
  EXPECT_EQ(frames, got.size() / 2);
}

// The server goes away in the middle of a stream: the service logs and carries on.
TEST_F(DevicePortTest, ServerLostMidStream) {
  StartServer();
  LogCapture capture;
  uint64_t counter = 0;
  auto sink = DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(48000, 0x3, 1056), 0,
                                     counter);
  auto source = DevicePortSource::create(Device(AudioDevice::IN_BUILTIN_MIC),
                                         Config(48000, 0xC, 720), 0, counter);
  ASSERT_NE(sink, nullptr);
  ASSERT_NE(source, nullptr);
  const std::vector<uint8_t> block(1056 * 4, 3);
  ASSERT_EQ(sink->write(block.data(), block.size()), static_cast<ssize_t>(block.size()));
  server_.reset();
  // Both streams hear of it, each from its own library thread.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (capture.Count(kTag, ANDROID_LOG_ERROR, "Stream error Broken pipe") < 2 &&
         Clock::now() < deadline) {
    capture.WaitFor(kTag, "Stream error Broken pipe", milliseconds(10));
    std::this_thread::yield();
  }
  EXPECT_EQ(capture.Count(kTag, ANDROID_LOG_ERROR, "Stream error Broken pipe"), 2u);
  // The lost streams say so, so that their owners replace them: writes and reads fail at once
  // with EPIPE; positions still answer.
  EXPECT_EQ(sink->write(block.data(), block.size()), -EPIPE);
  std::vector<uint8_t> in(2880);
  EXPECT_EQ(source->read(in.data(), in.size()), -EPIPE);
  uint64_t frames = 0;
  TimeSpec ts;
  EXPECT_EQ(sink->getPresentationPosition(frames, ts), Result::NOT_SUPPORTED);
  sink.reset();
  source.reset();
  // Without a server new ports are refused, and come back once it is there again.
  EXPECT_EQ(DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(48000, 0x3, 1056), 0,
                                   counter),
            nullptr);
  StartServer();
  EXPECT_NE(DevicePortSink::create(Device(AudioDevice::OUT_SPEAKER), Config(48000, 0x3, 1056), 0,
                                   counter),
            nullptr);
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
