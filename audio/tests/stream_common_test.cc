/*
 * Checks that StreamCommon answers every query from the AudioConfig, device, io handle and flags
 * it was built with. It also checks that each setter is refused with one logged failure line and
 * leaves that state unchanged. Format queries list the configured rate and mask only for the
 * configured format, and each callback must fire exactly once.
 */
#include "stream_common.h"

#include <gtest/gtest.h>
#include <log/log_testing.h>

#include "failure_lines.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

using testing::CountErrors;
using testing::CountFailureLines;

// frameSize is the channel count times 2 bytes of PCM 16: mask 0x3 has two bits set, giving 4;
// 0x10 and 0x4 have one, giving 2.
struct StreamSetup {
  const char* what;
  uint32_t rate;
  uint32_t mask;
  uint64_t frames;
  uint64_t frameSize;
};

// Every field is set, so the equality checks compare a full address, not defaults.
DeviceAddress Device() {
  DeviceAddress d;
  d.device = AudioDevice::OUT_SPEAKER;
  d.address.alsa = {.card = 1, .device = 2};
  d.busAddress = "bus";
  d.rmAddress = "remote";
  return d;
}

TEST(StreamCommon, Answers) {
  const StreamSetup setups[] = {
      {"48 kHz stereo out", 48000, 0x3, 1056, 4},
      {"16 kHz mono in", 16000, 0x10, 240, 2},
      {"44.1 kHz centre", 44100, 0x4, 976, 2},
  };
  for (const StreamSetup& s : setups) {
    SCOPED_TRACE(s.what);
    AudioConfig config;
    config.sampleRateHz = s.rate;
    config.channelMask = s.mask;
    config.format = AudioFormat::PCM_16_BIT;
    config.frameCount = s.frames;
    // 7 and 0x2 must come back unchanged from getIoHandle and getFlags.
    const StreamCommon common(7, Device(), config, 0x2);
    EXPECT_EQ(static_cast<uint64_t>(common.getFrameSize()), s.frameSize);
    EXPECT_EQ(static_cast<uint64_t>(common.getFrameCount()), s.frames);
    // For the first setup: 4 bytes × 1056 frames = 4224.
    EXPECT_EQ(static_cast<uint64_t>(common.getBufferSize()), s.frameSize * s.frames);
    EXPECT_EQ(static_cast<uint32_t>(common.getSampleRate()), s.rate);
    EXPECT_EQ(static_cast<uint32_t>(common.getChannelMask()), s.mask);
    EXPECT_EQ(static_cast<AudioFormat>(common.getFormat()), AudioFormat::PCM_16_BIT);
    EXPECT_EQ(common.getIoHandle(), 7);
    EXPECT_EQ(common.getFlags(), 0x2);
    EXPECT_EQ(common.getDeviceAddress(), Device());

    struct Query {
      AudioFormat format;
      bool listed;
    };
    // Other formats still answer OK, but with empty lists.
    for (const Query& q :
         {Query{AudioFormat::PCM_16_BIT, true}, Query{AudioFormat::PCM_FLOAT, false},
          Query{AudioFormat::PCM_8_BIT, false}}) {
      // Counts callbacks, so a getter that never calls back, or calls back twice, fails.
      int calls = 0;
      common.getSupportedSampleRates(q.format, [&](Result r, const hidl_vec<uint32_t>& rates) {
        ++calls;
        EXPECT_EQ(r, Result::OK);
        EXPECT_EQ(rates, q.listed ? hidl_vec<uint32_t>{s.rate} : hidl_vec<uint32_t>{});
      });
      common.getSupportedChannelMasks(q.format, [&](Result r, const hidl_vec<uint32_t>& masks) {
        ++calls;
        EXPECT_EQ(r, Result::OK);
        EXPECT_EQ(masks, q.listed ? hidl_vec<uint32_t>{s.mask} : hidl_vec<uint32_t>{});
      });
      EXPECT_EQ(calls, 2);
    }
    int calls = 0;
    common.getSupportedFormats([&](Result r, const hidl_vec<AudioFormat>& formats) {
      ++calls;
      EXPECT_EQ(r, Result::OK);
      EXPECT_EQ(formats, hidl_vec<AudioFormat>{AudioFormat::PCM_16_BIT});
    });
    common.getAudioProperties([&](uint32_t rate, uint32_t mask, AudioFormat format) {
      ++calls;
      EXPECT_EQ(rate, s.rate);
      EXPECT_EQ(mask, s.mask);
      EXPECT_EQ(format, AudioFormat::PCM_16_BIT);
    });
    common.getDevices([&](Result r, const hidl_vec<DeviceAddress>& devices) {
      ++calls;
      EXPECT_EQ(r, Result::OK);
      ASSERT_EQ(devices.size(), 1u);
      EXPECT_EQ(devices[0], Device());
    });
    // getSupportedFormats, getAudioProperties and getDevices each call back once.
    EXPECT_EQ(calls, 3);
  }
}

// Setters are tried on a 48 kHz stereo stream; each returns NOT_SUPPORTED and must leave the
// config and device as they were.
TEST(StreamCommon, SettersAreRefusedWithTheirFailureLine) {
  AudioConfig config;
  config.sampleRateHz = 48000;
  config.channelMask = 0x3;
  config.format = AudioFormat::PCM_16_BIT;
  config.frameCount = 1056;
  StreamCommon common(1, Device(), config, 0);
  struct Case {
    const char* method;
    std::function<Result()> call;
  };
  const Case cases[] = {
      {"setSampleRate", [&] { return static_cast<Result>(common.setSampleRate(44100)); }},
      {"setChannelMask", [&] { return static_cast<Result>(common.setChannelMask(0x1)); }},
      {"setFormat", [&] { return static_cast<Result>(common.setFormat(AudioFormat::PCM_FLOAT)); }},
      {"setDevices", [&] { return static_cast<Result>(common.setDevices({DeviceAddress()})); }},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so the counts below cover this one call.
    android::log_testing::LogCapture capture;
    EXPECT_EQ(c.call(), Result::NOT_SUPPORTED) << c.method;
    EXPECT_EQ(CountFailureLines(capture, "stream_common", c.method, "Result::NOT_SUPPORTED"), 1u)
        << c.method;
    // Per call, exactly one error is logged in total.
    EXPECT_EQ(CountErrors(capture), 1u);
  }
  // Nothing changed.
  EXPECT_EQ(common.getAudioConfig(), config);
  EXPECT_EQ(common.getDeviceAddress(), Device());
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
