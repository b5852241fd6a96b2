/*
 * Exercises the util helpers: checkAudioConfig is run on every supported rate, on refused requests
 * and on accepted ones, comparing the filled-in suggestion field by field and counting the failure
 * lines it logs through a LogCapture. The arithmetic helpers are checked against tables of inputs
 * and expected outputs, and getMicrophoneInfo against its fixed field values. Each case builds a
 * fresh LogCapture so log counts never carry over between cases.
 */
#include "util.h"

#include <gtest/gtest.h>
#include <log/log_testing.h>

#include <cfloat>
#include <cstring>

#include "failure_lines.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

using testing::CountErrors;
using testing::CountFailureLines;

// Stereo masks for output and input; checkAudioConfig suggests exactly these when it refuses a
// channel mask, so the refused cases below expect them.
constexpr uint32_t kOutStereo = 0x3, kInStereo = 0xC;

// Builds a request with only the four tested fields set; a frame count of 0 asks checkAudioConfig
// to derive one from the rate and duration.
AudioConfig Config(uint32_t rate, uint32_t mask, AudioFormat format, uint64_t frames = 0) {
  AudioConfig c;
  c.sampleRateHz = rate;
  c.channelMask = mask;
  c.format = format;
  c.frameCount = frames;
  return c;
}

TEST(CheckAudioConfig, EverySupportedRateWithItsFrameCount) {
  struct Case {
    uint32_t rate;
    uint64_t outFrames;  // 22 ms
    uint64_t inFrames;   // 15 ms
  };
  // Frame counts are rate times duration in ms over 1000, truncated and then rounded up to a
  // multiple of 16, e.g. 44100 out: 44100 * 22 / 1000 = 970, rounded up to 976; 44100 in: 661,
  // rounded up to 672.
  const Case cases[] = {
      {8000, 176, 128},  {11025, 256, 176}, {16000, 352, 240}, {22050, 496, 336},
      {24000, 528, 368}, {32000, 704, 480}, {44100, 976, 672}, {48000, 1056, 720},
  };
  for (const Case& c : cases) {
    for (bool isOut : {true, false}) {
      // Scoped to one iteration so errors from one rate or direction are not counted in the next.
      android::log_testing::LogCapture capture;
      const AudioConfig requested =
          Config(c.rate, isOut ? kOutStereo : kInStereo, AudioFormat::PCM_16_BIT);
      AudioConfig suggested;
      EXPECT_TRUE(util::checkAudioConfig(isOut, isOut ? 22 : 15, requested, suggested))
          << c.rate << (isOut ? " out" : " in");
      EXPECT_EQ(suggested.sampleRateHz, c.rate);
      EXPECT_EQ(suggested.channelMask, requested.channelMask);
      EXPECT_EQ(suggested.format, AudioFormat::PCM_16_BIT);
      EXPECT_EQ(suggested.frameCount, isOut ? c.outFrames : c.inFrames)
          << c.rate << (isOut ? " out" : " in");
      EXPECT_EQ(CountErrors(capture), 0u);
    }
  }
}

TEST(CheckAudioConfig, RefusedRequestsAndTheirSuggestions) {
  struct Case {
    const char* what;
    bool isOut;
    AudioConfig requested;
    uint32_t rate;
    uint32_t mask;
    uint64_t frames;
    size_t rateLines;   // "checkSampleRateHz" lines
    size_t otherLines;  // "checkAudioConfig" lines
  };
  // Rates round up to the next supported one, so 0 becomes 8000 and 12000 becomes 16000 without a
  // log line; only rates above 48000 log from checkSampleRateHz. Each refused mask or non-16-bit
  // format adds one checkAudioConfig line, so "8 bit" with input mask 0x1 expects two. The format
  // is always suggested as PCM_16_BIT, and a nonzero frame count such as 500 is kept even when the
  // rate changes.
  const Case cases[] = {
      {"rate 0", true, Config(0, kOutStereo, AudioFormat::PCM_16_BIT), 8000, kOutStereo, 176, 0, 0},
      {"rate 7999", false, Config(7999, kInStereo, AudioFormat::PCM_16_BIT), 8000, kInStereo, 128,
       0, 0},
      {"rate 12000", true, Config(12000, kOutStereo, AudioFormat::PCM_16_BIT), 16000, kOutStereo,
       352, 0, 0},
      {"rate 47999", true, Config(47999, kOutStereo, AudioFormat::PCM_16_BIT), 48000, kOutStereo,
       1056, 0, 0},
      {"rate 48001", true, Config(48001, kOutStereo, AudioFormat::PCM_16_BIT), 48000, kOutStereo,
       1056, 1, 0},
      {"rate 96000", false, Config(96000, kInStereo, AudioFormat::PCM_16_BIT), 48000, kInStereo,
       720, 1, 0},
      {"output mask 0x10", true, Config(48000, 0x10, AudioFormat::PCM_16_BIT), 48000, kOutStereo,
       1056, 0, 1},
      {"output mask 0", true, Config(48000, 0, AudioFormat::PCM_16_BIT), 48000, kOutStereo, 1056, 0,
       1},
      {"output mask 0x7", true, Config(48000, 0x7, AudioFormat::PCM_16_BIT), 48000, kOutStereo,
       1056, 0, 1},
      {"input mask 0x3", false, Config(48000, 0x3, AudioFormat::PCM_16_BIT), 48000, kInStereo, 720,
       0, 1},
      {"input mask 0x2", false, Config(48000, 0x2, AudioFormat::PCM_16_BIT), 48000, kInStereo, 720,
       0, 1},
      {"float", true, Config(44100, kOutStereo, AudioFormat::PCM_FLOAT), 44100, kOutStereo, 976, 0,
       1},
      {"8 bit", false, Config(16000, 0x1, AudioFormat::PCM_8_BIT), 16000, kInStereo, 240, 0, 2},
      {"default format", true, Config(8000, 0x1, AudioFormat::DEFAULT), 8000, 0x1, 176, 0, 1},
      {"mp3", true, Config(8000, 0x1, AudioFormat::MP3), 8000, 0x1, 176, 0, 1},
      {"all wrong, rate above 48000", true, Config(96000, 0x10, AudioFormat::PCM_FLOAT), 48000,
       kOutStereo, 1056, 1, 2},
      {"all wrong, unlisted rate", false, Config(12000, 0x3, AudioFormat::PCM_32_BIT), 16000,
       kInStereo, 240, 0, 2},
      {"frame count kept", true, Config(12000, kOutStereo, AudioFormat::PCM_16_BIT, 500), 16000,
       kOutStereo, 500, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    android::log_testing::LogCapture capture;
    AudioConfig suggested;
    suggested.frameCount = 12345;  // every field is overwritten
    EXPECT_FALSE(util::checkAudioConfig(c.isOut, c.isOut ? 22 : 15, c.requested, suggested));
    EXPECT_EQ(suggested.sampleRateHz, c.rate);
    EXPECT_EQ(suggested.channelMask, c.mask);
    EXPECT_EQ(suggested.format, AudioFormat::PCM_16_BIT);
    EXPECT_EQ(suggested.frameCount, c.frames);
    // Failure lines are matched by source, function name and the text "false", which separates
    // rate failures from mask and format failures.
    EXPECT_EQ(CountFailureLines(capture, "util", "checkSampleRateHz", "false"), c.rateLines);
    EXPECT_EQ(CountFailureLines(capture, "util", "checkAudioConfig", "false"), c.otherLines);
    // Any other error line would make this total differ, so the two counts above must account for
    // every error logged.
    EXPECT_EQ(CountErrors(capture), c.rateLines + c.otherLines);
  }
}

// Masks 0x1 to 0x4 pass for output and 0x4, 0x8, 0xC and 0x10 for input, so the accepted sets
// differ by direction; an accepted request comes back equal to the request, including a caller's
// frame count and the offload info.
TEST(CheckAudioConfig, AcceptedRequestKeepsFrameCountAndOffloadInfo) {
  for (uint32_t mask : {0x1u, 0x2u, 0x3u, 0x4u}) {
    AudioConfig requested = Config(44100, mask, AudioFormat::PCM_16_BIT, 500);
    requested.offloadInfo.sampleRateHz = 44100;
    requested.offloadInfo.bitWidth = 16;
    requested.offloadInfo.durationMicroseconds = 1234;
    AudioConfig suggested;
    EXPECT_TRUE(util::checkAudioConfig(true, 22, requested, suggested)) << mask;
    EXPECT_EQ(suggested, requested);
  }
  for (uint32_t mask : {0x4u, 0x8u, 0xCu, 0x10u}) {
    const AudioConfig requested = Config(8000, mask, AudioFormat::PCM_16_BIT, 1);
    AudioConfig suggested;
    EXPECT_TRUE(util::checkAudioConfig(false, 15, requested, suggested)) << mask;
    EXPECT_EQ(suggested, requested);
  }
}

TEST(Util, Arithmetic) {
  struct Bytes {
    AudioFormat format;
    size_t bytes;
  };
  // Compressed formats and the unlisted value 7 all fall to the default branch and give 0 bytes.
  for (const Bytes& b : {Bytes{AudioFormat::PCM_16_BIT, 2}, Bytes{AudioFormat::PCM_8_BIT, 1},
                         Bytes{AudioFormat::PCM_32_BIT, 4}, Bytes{AudioFormat::PCM_8_24_BIT, 4},
                         Bytes{AudioFormat::PCM_FLOAT, 4}, Bytes{AudioFormat::PCM_24_BIT_PACKED, 3},
                         Bytes{AudioFormat::IEC61937, 2}, Bytes{AudioFormat::MP3, 0},
                         Bytes{AudioFormat::AAC, 0}, Bytes{static_cast<AudioFormat>(7), 0}}) {
    EXPECT_EQ(util::getBytesPerSample(b.format), b.bytes) << static_cast<uint32_t>(b.format);
  }
  struct Mask {
    uint32_t mask;
    size_t channels;
  };
  // The channel count is the number of set bits, so 0xFFFFFFFF gives 32 and 0x80000001 gives 2,
  // with no check that the bits are real channels.
  for (const Mask& m : {Mask{0, 0}, Mask{0x1, 1}, Mask{0x3, 2}, Mask{0xC, 2}, Mask{0x10, 1},
                        Mask{0xFFFFFFFF, 32}, Mask{0x80000001, 2}}) {
    EXPECT_EQ(util::countChannels(m.mask), m.channels) << m.mask;
  }
  struct Time {
    nsecs_t ns;
    uint64_t sec;
    uint64_t nsec;
  };
  // Whole seconds go to tvSec and the remainder to tvNSec, e.g. 1500000000 ns splits into 1 s and
  // 500000000 ns.
  for (const Time& t :
       {Time{0, 0, 0}, Time{1500000000, 1, 500000000}, Time{999999999, 0, 999999999},
        Time{1000000000, 1, 0}, Time{86400123456789, 86400, 123456789}}) {
    const TimeSpec ts = util::nsecs2TimeSpec(t.ns);
    EXPECT_EQ(ts.tvSec, t.sec) << t.ns;
    EXPECT_EQ(ts.tvNSec, t.nsec) << t.ns;
  }
}

TEST(Util, MicrophoneInfo) {
  const MicrophoneInfo m = util::getMicrophoneInfo();
  EXPECT_EQ(m.deviceId, "kel audio input");
  EXPECT_EQ(m.deviceAddress, DeviceAddress());
  EXPECT_EQ(m.deviceAddress.device, AudioDevice::NONE);
  EXPECT_TRUE(m.channelMapping.empty());
  EXPECT_TRUE(m.frequencyResponse.empty());
  EXPECT_EQ(static_cast<uint32_t>(m.location), 0u);
  EXPECT_EQ(m.group, 0);
  EXPECT_EQ(m.indexInTheGroup, 0u);
  EXPECT_EQ(static_cast<uint32_t>(m.directionality), 0u);
  const float values[] = {m.sensitivity,   m.maxSpl,        m.minSpl,
                          m.position.x,    m.position.y,    m.position.z,
                          m.orientation.x, m.orientation.y, m.orientation.z};
  // Raw bits are compared so each float must be exactly -FLT_MAX, the value getMicrophoneInfo
  // stores for every unknown measurement.
  for (float v : values) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    EXPECT_EQ(bits, 0xFF7FFFFFu);
  }
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
