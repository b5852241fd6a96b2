// Published values and queue record layouts the audio server relies on.

#include <android/hardware/audio/6.0/IDevicesFactory.h>
#include <android/hardware/audio/6.0/IPrimaryDevice.h>
#include <android/hardware/audio/6.0/IStreamIn.h>
#include <android/hardware/audio/6.0/IStreamOut.h>
#include <gtest/gtest.h>

#include <cstddef>

namespace android::hardware::audio::V6_0 {
namespace {

using common::V6_0::AudioChannelMask;
using common::V6_0::AudioConfig;
using common::V6_0::AudioDevice;
using common::V6_0::AudioFormat;

// Each case widens both the enumerator and its expected number to uint64_t, so signed enums
// (Result) and unsigned ones (AudioDevice) compare in one type. The name is streamed into the
// failure message because every mismatch in the loop is reported from the same line.
TEST(AudioHalTypes, PublishedValues) {
  struct Case {
    const char* name;
    uint64_t value;
    uint64_t published;
  };
  // The composite and alias cases check derivations. For example, IN_STEREO is IN_LEFT | IN_RIGHT
  // = 0x4 | 0x8 = 0xC, and IN_TELEPHONY_RX, an alias of IN_VOICE_CALL, is 0x80000000 | 0x40 =
  // 0x80000040.
  const Case cases[] = {
      {"Result::OK", static_cast<uint64_t>(Result::OK), 0},
      {"Result::NOT_INITIALIZED", static_cast<uint64_t>(Result::NOT_INITIALIZED), 1},
      {"Result::INVALID_ARGUMENTS", static_cast<uint64_t>(Result::INVALID_ARGUMENTS), 2},
      {"Result::INVALID_STATE", static_cast<uint64_t>(Result::INVALID_STATE), 3},
      {"Result::NOT_SUPPORTED", static_cast<uint64_t>(Result::NOT_SUPPORTED), 4},
      {"PCM_16_BIT", static_cast<uint64_t>(AudioFormat::PCM_16_BIT), 0x1},
      {"PCM_8_BIT", static_cast<uint64_t>(AudioFormat::PCM_8_BIT), 0x2},
      {"PCM_32_BIT", static_cast<uint64_t>(AudioFormat::PCM_32_BIT), 0x3},
      {"PCM_8_24_BIT", static_cast<uint64_t>(AudioFormat::PCM_8_24_BIT), 0x4},
      {"PCM_FLOAT", static_cast<uint64_t>(AudioFormat::PCM_FLOAT), 0x5},
      {"PCM_24_BIT_PACKED", static_cast<uint64_t>(AudioFormat::PCM_24_BIT_PACKED), 0x6},
      {"IEC61937", static_cast<uint64_t>(AudioFormat::IEC61937), 0xD000000},
      {"OUT_MONO", static_cast<uint64_t>(AudioChannelMask::OUT_MONO), 0x1},
      {"OUT_STEREO", static_cast<uint64_t>(AudioChannelMask::OUT_STEREO), 0x3},
      {"OUT_FRONT_CENTER", static_cast<uint64_t>(AudioChannelMask::OUT_FRONT_CENTER), 0x4},
      {"IN_LEFT", static_cast<uint64_t>(AudioChannelMask::IN_LEFT), 0x4},
      {"IN_RIGHT", static_cast<uint64_t>(AudioChannelMask::IN_RIGHT), 0x8},
      {"IN_STEREO", static_cast<uint64_t>(AudioChannelMask::IN_STEREO), 0xC},
      {"IN_MONO", static_cast<uint64_t>(AudioChannelMask::IN_MONO), 0x10},
      {"OUT_SPEAKER", static_cast<uint64_t>(AudioDevice::OUT_SPEAKER), 0x2},
      {"OUT_WIRED_HEADSET", static_cast<uint64_t>(AudioDevice::OUT_WIRED_HEADSET), 0x4},
      {"OUT_TELEPHONY_TX", static_cast<uint64_t>(AudioDevice::OUT_TELEPHONY_TX), 0x10000},
      {"IN_BUILTIN_MIC", static_cast<uint64_t>(AudioDevice::IN_BUILTIN_MIC), 0x80000004},
      {"IN_TELEPHONY_RX", static_cast<uint64_t>(AudioDevice::IN_TELEPHONY_RX), 0x80000040},
      {"IN_FM_TUNER", static_cast<uint64_t>(AudioDevice::IN_FM_TUNER), 0x80002000},
      {"NOT_EMPTY", static_cast<uint64_t>(MessageQueueFlagBits::NOT_EMPTY), 0x1},
      {"NOT_FULL", static_cast<uint64_t>(MessageQueueFlagBits::NOT_FULL), 0x2},
      {"WRITE", static_cast<uint64_t>(IStreamOut::WriteCommand::WRITE), 0},
      {"GET_PRESENTATION_POSITION",
       static_cast<uint64_t>(IStreamOut::WriteCommand::GET_PRESENTATION_POSITION), 1},
      {"GET_LATENCY", static_cast<uint64_t>(IStreamOut::WriteCommand::GET_LATENCY), 2},
      {"READ", static_cast<uint64_t>(IStreamIn::ReadCommand::READ), 0},
      {"GET_CAPTURE_POSITION", static_cast<uint64_t>(IStreamIn::ReadCommand::GET_CAPTURE_POSITION),
       1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value, c.published) << c.name;
}

// The queue records are exchanged as raw memory with the audio server: their layout is fixed.
TEST(AudioHalTypes, QueueRecordLayouts) {
  using WriteStatus = IStreamOut::WriteStatus;
  using ReadStatus = IStreamIn::ReadStatus;
  using ReadParameters = IStreamIn::ReadParameters;
  // A size or offset that fails here means the records no longer match what the other process
  // expects, even though everything still compiles. TimeSpec is two uint64_t fields, so 8 + 8 = 16
  // bytes.
  EXPECT_EQ(sizeof(IStreamOut::WriteCommand), 4u);
  EXPECT_EQ(sizeof(WriteStatus), 32u);
  EXPECT_EQ(offsetof(WriteStatus, replyTo), 4u);
  EXPECT_EQ(offsetof(WriteStatus, reply), 8u);
  // This offset is measured from the start of PresentationPosition, not from the start of
  // WriteStatus.
  EXPECT_EQ(offsetof(WriteStatus::Reply::PresentationPosition, timeStamp), 8u);
  EXPECT_EQ(sizeof(ReadParameters), 16u);
  EXPECT_EQ(offsetof(ReadParameters, params), 8u);
  EXPECT_EQ(sizeof(ReadStatus), 24u);
  EXPECT_EQ(offsetof(ReadStatus, reply), 8u);
  EXPECT_EQ(sizeof(TimeSpec), 16u);
}

TEST(AudioHalTypes, ValueSemantics) {
  DeviceAddress a;
  a.device = AudioDevice::IN_BUILTIN_MIC;
  a.busAddress = "bus0";
  DeviceAddress b = a;
  EXPECT_EQ(a, b);
  b.address.alsa.card = 1;
  EXPECT_NE(a, b);
  AudioConfig c1, c2;
  c1.offloadInfo.bitWidth = 16;
  // c1 and c2 differ only in a nested offload field, which the defaulted comparison of AudioConfig
  // still reaches.
  EXPECT_FALSE(c1 == c2);
  EXPECT_EQ(std::string(IDevicesFactory::descriptor),
            "android.hardware.audio@6.0::IDevicesFactory");
  EXPECT_EQ(std::string(IPrimaryDevice::descriptor), "android.hardware.audio@6.0::IPrimaryDevice");
}

}  // namespace
}  // namespace android::hardware::audio::V6_0
