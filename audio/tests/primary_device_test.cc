// The primary device's answers and failure lines, the buffer size and stream opens with
// accepted and refused configurations, and the factory's "primary" and forwarded names with
// the platform's default implementation present and missing.

#include <android/log.h>
#include <gtest/gtest.h>
#include <log/log_testing.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "devices_factory.h"
#include "failure_lines.h"
#include "primary_device.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

using android::log_testing::LogCapture;
using common::V6_0::AudioChannelMask;
using common::V6_0::AudioFormat;
using testing::CountErrors;
using testing::CountFailureLines;
using testing::CountNumberedLines;

// The source name that every failure line counted in this file is looked up under, together with
// the method's name and the result text.
constexpr char kSource[] = "primary_device";

// One method: what it answered, and the values it gave back, as text.
struct Answer {
  Result result;
  std::string values;
};

struct MethodCase {
  const char* method;
  // Calls one method on the given device and turns what it answered into an Answer.
  std::function<Answer(IPrimaryDevice&)> call;
  Result expected;
  std::string expectedValues;
  // The failure line under the method's own name.
  bool logs;
};

// Turns a bool into text so boolean answers compare like the other values.
std::string Str(bool b) { return b ? "true" : "false"; }

TEST(PrimaryDeviceTest, EveryMethodAnswersAndLogsAsTabled) {
  // Empty source and sink lists for the patch calls.
  const hidl_vec<AudioPortConfig> none;
  // The port given to getAudioPort; its case expects "true", meaning the port handed back equals
  // the one passed in.
  AudioPort port;
  port.id = 42;
  port.name = "speaker";
  // Lambdas capturing by reference use none and port, which live until the loop ends.
  const MethodCase cases[] = {
      {"initCheck",
       [](IPrimaryDevice& d) {
         return Answer{d.initCheck(), ""};
       },
       Result::OK, "", false},
      {"setMasterVolume",
       [](IPrimaryDevice& d) {
         return Answer{d.setMasterVolume(-3.f), ""};
       },
       Result::OK, "", false},
      {"setMicMute",
       [](IPrimaryDevice& d) {
         return Answer{d.setMicMute(true), ""};
       },
       Result::OK, "", false},
      {"setMasterMute",
       [](IPrimaryDevice& d) {
         return Answer{d.setMasterMute(true), ""};
       },
       Result::OK, "", false},
      {"supportsAudioPatches",
       [](IPrimaryDevice& d) {
         return Answer{Result::OK, Str(d.supportsAudioPatches())};
       },
       Result::OK, "false", false},
      {"createAudioPatch",
       [&](IPrimaryDevice& d) {
         // The callback fills a. If it never ran, values would stay empty and fail the expected
         // text.
         Answer a{};
         d.createAudioPatch(none, none, [&](Result r, AudioPatchHandle h) {
           a = {r, std::to_string(h)};
         });
         return a;
       },
       Result::NOT_SUPPORTED, "0", true},
      {"updateAudioPatch",
       [&](IPrimaryDevice& d) {
         Answer a{};
         // The handle 7 passed in is expected back unchanged. This is one NOT_SUPPORTED answer
         // with no failure line, so logs is false.
         d.updateAudioPatch(7, none, none, [&](Result r, AudioPatchHandle h) {
           a = {r, std::to_string(h)};
         });
         return a;
       },
       Result::NOT_SUPPORTED, "7", false},
      {"releaseAudioPatch",
       [](IPrimaryDevice& d) {
         return Answer{d.releaseAudioPatch(3), ""};
       },
       Result::OK, "", false},
      {"getAudioPort",
       [&](IPrimaryDevice& d) {
         Answer a{};
         d.getAudioPort(port, [&](Result r, const AudioPort& p) { a = {r, Str(p == port)}; });
         return a;
       },
       Result::NOT_SUPPORTED, "true", true},
      {"setAudioPortConfig",
       [](IPrimaryDevice& d) {
         return Answer{d.setAudioPortConfig(AudioPortConfig()), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"getHwAvSync",
       [](IPrimaryDevice& d) {
         Answer a{};
         d.getHwAvSync([&](Result r, uint32_t s) { a = {r, std::to_string(s)}; });
         return a;
       },
       Result::NOT_SUPPORTED, "0", true},
      {"setScreenState",
       [](IPrimaryDevice& d) {
         return Answer{d.setScreenState(false), ""};
       },
       Result::OK, "", false},
      {"setParameters",
       [](IPrimaryDevice& d) {
         // A key/value pair is accepted here with OK and no log line. getParameters with keys is
         // refused, as a later test shows.
         return Answer{d.setParameters({}, hidl_vec<ParameterValue>{{"a", "b"}}), ""};
       },
       Result::OK, "", false},
      {"getMicrophones",
       [](IPrimaryDevice& d) {
         Answer a{};
         d.getMicrophones([&](Result r, const hidl_vec<MicrophoneInfo>& mics) {
           // "true" needs exactly one microphone, equal to util::getMicrophoneInfo().
           a = {r, Str(mics.size() == 1 && mics[0] == util::getMicrophoneInfo())};
         });
         return a;
       },
       Result::OK, "true", false},
      {"setConnectedState",
       [](IPrimaryDevice& d) {
         return Answer{d.setConnectedState(DeviceAddress(), true), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"close",
       [](IPrimaryDevice& d) {
         // close on a fresh device answers OK.
         return Answer{d.close(), ""};
       },
       Result::OK, "", false},
      {"addDeviceEffect",
       [](IPrimaryDevice& d) {
         return Answer{d.addDeviceEffect(1, 2), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"removeDeviceEffect",
       [](IPrimaryDevice& d) {
         return Answer{d.removeDeviceEffect(1, 2), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"setVoiceVolume",
       [](IPrimaryDevice& d) {
         return Answer{d.setVoiceVolume(0.5f), ""};
       },
       Result::OK, "", false},
      {"setBtScoHeadsetDebugName",
       [](IPrimaryDevice& d) {
         return Answer{d.setBtScoHeadsetDebugName("x"), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"getBtScoNrecEnabled",
       [](IPrimaryDevice& d) {
         Answer a{};
         d.getBtScoNrecEnabled([&](Result r, bool e) { a = {r, Str(e)}; });
         return a;
       },
       Result::NOT_SUPPORTED, "false", true},
      {"setBtScoNrecEnabled",
       [](IPrimaryDevice& d) {
         return Answer{d.setBtScoNrecEnabled(true), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"getBtScoWidebandEnabled",
       [](IPrimaryDevice& d) {
         Answer a{};
         d.getBtScoWidebandEnabled([&](Result r, bool e) { a = {r, Str(e)}; });
         return a;
       },
       Result::NOT_SUPPORTED, "false", true},
      {"setBtScoWidebandEnabled",
       [](IPrimaryDevice& d) {
         return Answer{d.setBtScoWidebandEnabled(true), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"getBtHfpEnabled",
       [](IPrimaryDevice& d) {
         Answer a{};
         d.getBtHfpEnabled([&](Result r, bool e) { a = {r, Str(e)}; });
         return a;
       },
       Result::NOT_SUPPORTED, "false", true},
      {"setBtHfpEnabled",
       [](IPrimaryDevice& d) {
         return Answer{d.setBtHfpEnabled(true), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"setBtHfpSampleRate",
       [](IPrimaryDevice& d) {
         return Answer{d.setBtHfpSampleRate(16000), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"setBtHfpVolume",
       [](IPrimaryDevice& d) {
         return Answer{d.setBtHfpVolume(0.5f), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"getTtyMode",
       [](IPrimaryDevice& d) {
         Answer a{};
         d.getTtyMode([&](Result r, IPrimaryDevice::TtyMode m) {
           // The mode is compared as its integer value; the case expects 0.
           a = {r, std::to_string(static_cast<int>(m))};
         });
         return a;
       },
       Result::NOT_SUPPORTED, "0", true},
      {"setTtyMode",
       [](IPrimaryDevice& d) {
         return Answer{d.setTtyMode(IPrimaryDevice::TtyMode::FULL), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"getHacEnabled",
       [](IPrimaryDevice& d) {
         Answer a{};
         d.getHacEnabled([&](Result r, bool e) { a = {r, Str(e)}; });
         return a;
       },
       Result::NOT_SUPPORTED, "false", true},
      {"setHacEnabled",
       [](IPrimaryDevice& d) {
         return Answer{d.setHacEnabled(true), ""};
       },
       Result::NOT_SUPPORTED, "", true},
      {"updateRotation",
       [](IPrimaryDevice& d) {
         return Answer{d.updateRotation(IPrimaryDevice::Rotation::DEG_90), ""};
       },
       Result::NOT_SUPPORTED, "", true},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.method);
    // A fresh device for each case, so calls such as close or the mutes in one case cannot change
    // the answers in the next.
    sp<PrimaryDevice> device = new PrimaryDevice();
    // The capture starts after the device is built, so only lines logged by the call under test
    // are counted.
    LogCapture capture;
    const Answer a = c.call(*device);
    EXPECT_EQ(a.result, c.expected);
    EXPECT_EQ(a.values, c.expectedValues);
    // Cases expecting OK use the INVALID_ARGUMENTS text, but their logs is false, so zero lines
    // are expected either way. For example, updateAudioPatch answers NOT_SUPPORTED and must log no
    // such line.
    const char* what =
        c.expected == Result::NOT_SUPPORTED ? "Result::NOT_SUPPORTED" : "Result::INVALID_ARGUMENTS";
    EXPECT_EQ(CountFailureLines(capture, kSource, c.method, what), c.logs ? 1u : 0u);
    // Each failure line must be the call's only error.
    EXPECT_EQ(CountErrors(capture), c.logs ? 1u : 0u);
  }
}

TEST(PrimaryDeviceTest, VolumeAndMutesAreStoredPerDevice) {
  sp<PrimaryDevice> device = new PrimaryDevice();
  sp<PrimaryDevice> other = new PrimaryDevice();
  // v starts at -1, so a callback that never ran fails the comparison.
  auto volume = [](IDevice& d) {
    float v = -1;
    d.getMasterVolume([&](Result r, float value) {
      EXPECT_EQ(r, Result::OK);
      v = value;
    });
    return v;
  };
  // The text reads master mute, then "/", then mic mute.
  auto mutes = [](IDevice& d) {
    std::string s;
    d.getMasterMute([&](Result r, bool m) {
      EXPECT_EQ(r, Result::OK);
      s += Str(m);
    });
    d.getMicMute([&](Result r, bool m) {
      EXPECT_EQ(r, Result::OK);
      s += "/" + Str(m);
    });
    return s;
  };
  // A new device starts at volume 1.0 with both mutes off.
  EXPECT_EQ(volume(*device), 1.0f);
  EXPECT_EQ(mutes(*device), "false/false");
  EXPECT_EQ(device->setMasterVolume(2.5f), Result::OK);  // no range check
  EXPECT_EQ(device->setMasterMute(true), Result::OK);
  EXPECT_EQ(volume(*device), 2.5f);
  EXPECT_EQ(mutes(*device), "true/false");
  EXPECT_EQ(device->setMicMute(true), Result::OK);
  EXPECT_EQ(device->setMasterMute(false), Result::OK);
  // Master and mic mute are stored apart: each set leaves the other as it was.
  EXPECT_EQ(mutes(*device), "false/true");
  // Devices share nothing.
  EXPECT_EQ(volume(*other), 1.0f);
  EXPECT_EQ(mutes(*other), "false/false");
}

TEST(PrimaryDeviceTest, ModesAboveThreeAndNegativeOnesAreRefused) {
  struct Case {
    int32_t mode;
    Result expected;
  } cases[] = {{0, Result::OK},
               {1, Result::OK},
               {2, Result::OK},
               {3, Result::OK},
               {4, Result::INVALID_ARGUMENTS},
               {-1, Result::INVALID_ARGUMENTS},
               {INT32_MIN, Result::INVALID_ARGUMENTS}};
  // One device for all cases, so a refused mode follows accepted ones and the refusal does not
  // depend on a fresh device.
  sp<PrimaryDevice> device = new PrimaryDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture capture;
    // The cast lets values outside the enumeration, such as -1 and INT32_MIN, reach setMode.
    EXPECT_EQ(device->setMode(static_cast<AudioMode>(c.mode)), c.expected);
    const size_t lines = c.expected == Result::OK ? 0 : 1;
    EXPECT_EQ(CountFailureLines(capture, kSource, "setMode", "Result::INVALID_ARGUMENTS"), lines);
    EXPECT_EQ(CountErrors(capture), lines);
  }
}

TEST(PrimaryDeviceTest, ParametersWithKeysAreNotSupported) {
  struct Case {
    hidl_vec<hidl_string> keys;
    Result expected;
  } cases[] = {
      {{}, Result::OK}, {{"k"}, Result::NOT_SUPPORTED}, {{"a", "b"}, Result::NOT_SUPPORTED}};
  sp<PrimaryDevice> device = new PrimaryDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.size());
    LogCapture capture;
    // Both start at values the callback must overwrite, so a callback that never ran fails both
    // checks.
    Result result = Result::NOT_INITIALIZED;
    size_t count = 99;
    device->getParameters({}, c.keys, [&](Result r, const hidl_vec<ParameterValue>& values) {
      result = r;
      count = values.size();
    });
    EXPECT_EQ(result, c.expected);
    // No values come back in either case: none for an empty key list, and none when keys are
    // refused.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CountFailureLines(capture, kSource, "getParameters", "Result::NOT_SUPPORTED"),
              c.expected == Result::OK ? 0u : 1u);
  }
}

// Builds the config a case asks for; the channel mask is passed as a raw number.
AudioConfig Config(uint32_t rate, uint32_t mask, AudioFormat format) {
  AudioConfig c;
  c.sampleRateHz = rate;
  c.channelMask = mask;
  c.format = format;
  return c;
}

TEST(PrimaryDeviceTest, InputBufferSizeIsFifteenMillisecondsOfTheSuggestedFormat) {
  struct Case {
    AudioConfig config;
    Result expected;
    uint64_t bytes;
  } cases[] = {
      {Config(48000, 0xC, AudioFormat::PCM_16_BIT), Result::OK, 2880},
      {Config(16000, 0x10, AudioFormat::PCM_16_BIT), Result::OK, 480},
      {Config(8000, 0x10, AudioFormat::PCM_16_BIT), Result::OK, 256},  // 128 frames
      {Config(12000, 0x10, AudioFormat::PCM_16_BIT), Result::INVALID_ARGUMENTS, 0},
      {Config(48000, 0x3, AudioFormat::PCM_16_BIT), Result::INVALID_ARGUMENTS, 0},
      {Config(48000, 0xC, AudioFormat::PCM_FLOAT), Result::INVALID_ARGUMENTS, 0},
  };
  sp<PrimaryDevice> device = new PrimaryDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.config.sampleRateHz) + " mask " +
                 std::to_string(c.config.channelMask));
    LogCapture capture;
    Result result = Result::NOT_INITIALIZED;
    // A refused config must still reply through the callback, turning 99 into 0.
    uint64_t bytes = 99;
    device->getInputBufferSize(c.config, [&](Result r, uint64_t b) {
      result = r;
      bytes = b;
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(bytes, c.bytes);
    const size_t lines = c.expected == Result::OK ? 0 : 1;
    // A refused config logs two lines: one of the form "PrimaryDevice::getInputBufferSize: ...
    // failed" and the failure line.
    EXPECT_EQ(CountNumberedLines(capture, "PrimaryDevice::getInputBufferSize:", " failed"), lines);
    EXPECT_EQ(
        CountFailureLines(capture, kSource, "getInputBufferSize", "Result::INVALID_ARGUMENTS"),
        lines);
  }
}

TEST(PrimaryDeviceTest, OpenedStreamsRunWithTheSuggestedConfigurationAndEchoTheCallers) {
  struct Case {
    bool out;
    AudioConfig config;
    Result expected;
    uint64_t frameCount;  // the stream's, when opened
    uint32_t suggestedRate;
    AudioFormat suggestedFormat;
  } cases[] = {
      {true, Config(44100, 0x3, AudioFormat::PCM_16_BIT), Result::OK, 976, 0, {}},
      {true, Config(48000, 0x1, AudioFormat::PCM_16_BIT), Result::OK, 1056, 0, {}},
      {false, Config(48000, 0xC, AudioFormat::PCM_16_BIT), Result::OK, 720, 0, {}},
      {false, Config(16000, 0x10, AudioFormat::PCM_16_BIT), Result::OK, 240, 0, {}},
      {true, Config(12000, 0x3, AudioFormat::PCM_16_BIT), Result::INVALID_ARGUMENTS, 0, 16000,
       AudioFormat::PCM_16_BIT},
      {true, Config(48000, 0x3, AudioFormat::PCM_FLOAT), Result::INVALID_ARGUMENTS, 0, 48000,
       AudioFormat::PCM_16_BIT},
      {false, Config(12000, 0xC, AudioFormat::PCM_16_BIT), Result::INVALID_ARGUMENTS, 0, 16000,
       AudioFormat::PCM_16_BIT},
      {false, Config(48000, 0xC, AudioFormat::PCM_FLOAT), Result::INVALID_ARGUMENTS, 0, 48000,
       AudioFormat::PCM_16_BIT},
  };
  // One device for all cases; each opened stream is closed before the next case.
  sp<PrimaryDevice> device = new PrimaryDevice();
  for (const Case& c : cases) {
    const char* method = c.out ? "openOutputStream" : "openInputStream";
    SCOPED_TRACE(std::string(method) + " " + std::to_string(c.config.sampleRateHz));
    LogCapture capture;
    Result result = Result::NOT_INITIALIZED;
    sp<IStream> stream;
    AudioConfig replied;
    DeviceAddress address;
    // The address matches the direction: the speaker for output, the built-in mic for input.
    address.device = c.out ? AudioDevice::OUT_SPEAKER : AudioDevice::IN_BUILTIN_MIC;
    if (c.out) {
      device->openOutputStream(1, address, c.config, 0, SourceMetadata(),
                               [&](Result r, const sp<IStreamOut>& s, const AudioConfig& config) {
                                 result = r;
                                 stream = s;
                                 replied = config;
                               });
    } else {
      device->openInputStream(1, address, c.config, 0, SinkMetadata(),
                              [&](Result r, const sp<IStreamIn>& s, const AudioConfig& config) {
                                result = r;
                                stream = s;
                                replied = config;
                              });
    }
    EXPECT_EQ(result, c.expected);
    const size_t lines = c.expected == Result::OK ? 0 : 1;
    EXPECT_EQ(CountNumberedLines(capture, std::string("PrimaryDevice::") + method + ":", " failed"),
              lines);
    EXPECT_EQ(CountFailureLines(capture, kSource, method, "Result::INVALID_ARGUMENTS"), lines);
    if (c.expected == Result::OK) {
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(replied, c.config);  // the caller's own, frame count 0 included
      EXPECT_EQ(uint64_t{stream->getFrameCount()}, c.frameCount);
      // Closing here keeps the streams from piling up on the shared device.
      EXPECT_EQ(stream->close(), Result::OK);
    } else {
      EXPECT_EQ(stream, nullptr);
      // A refused open replies with a suggested config instead: 16000 Hz for a 12000 Hz request,
      // 48000 Hz for a float request, and PCM_16_BIT in each refused case.
      EXPECT_EQ(replied.sampleRateHz, c.suggestedRate);
      EXPECT_EQ(replied.format, c.suggestedFormat);
    }
  }
}

TEST(PrimaryDeviceTest, StreamsHoldTheDeviceAndOutliveItsClose) {
  wp<PrimaryDevice> weak;
  sp<IStreamOut> stream;
  {
    sp<PrimaryDevice> device = new PrimaryDevice();
    // The weak pointer lets the test see whether the device still exists without holding it.
    weak = device;
    DeviceAddress address;
    address.device = AudioDevice::OUT_SPEAKER;
    device->openOutputStream(
        1, address, Config(48000, 0x3, AudioFormat::PCM_16_BIT), 0, SourceMetadata(),
        [&](Result, const sp<IStreamOut>& s, const AudioConfig&) { stream = s; });
    ASSERT_NE(stream, nullptr);
    // The device is closed and its own reference dropped at the end of this block, while the
    // stream is still open.
    EXPECT_EQ(device->close(), Result::OK);
  }
  EXPECT_NE(weak.promote(), nullptr);  // the stream's reference keeps it
  // A stream whose device was closed still answers with its own sample rate.
  EXPECT_EQ(uint32_t{stream->getSampleRate()}, 48000u);
  EXPECT_EQ(stream->close(), Result::OK);
  stream.clear();
  // The stream held the last reference: dropping it destroys the device.
  EXPECT_EQ(weak.promote(), nullptr);
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
