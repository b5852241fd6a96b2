/*
 * Declares the shared audio value types of common version 6.0: handle aliases, identifiers, stream
 * types, sources, formats, channel masks, devices, I/O flags, modes, usages, offload and stream
 * configuration, gains, ports and track metadata. The numbers are fixed values exchanged with the
 * HAL, so composite values are built from bit constants with OR, and aliases reuse existing
 * enumerators instead of adding numbers. Channel masks and flags sit inside structs as plain
 * integers, so code casts between those words and the enums. Scalar struct members default to zero
 * or to the enumerator whose value is zero, and the structs compare member-wise.
 */
#pragma once

// Types of android.hardware.audio.common@6.0 that the audio service uses, with their published
// values. Bit-field members (channel masks, flags) are plain 32-bit words as HIDL bitfields are.

#include <hidl/HidlSupport.h>
#include <stdint.h>

namespace android::hardware::audio::common::V6_0 {

using AudioIoHandle = int32_t;
using AudioModuleHandle = int32_t;
using AudioPortHandle = int32_t;
using AudioPatchHandle = int32_t;
using AudioHwSync = uint32_t;
using AudioSession = int32_t;

struct Uuid {
  uint32_t timeLow = 0;
  uint16_t timeMid = 0;
  uint16_t versionAndTimeHigh = 0;
  uint16_t variantAndClockSeqHigh = 0;
  hidl_array<uint8_t, 6> node;
  bool operator==(const Uuid&) const = default;
};

enum class AudioStreamType : int32_t {
  DEFAULT = -1,
  VOICE_CALL = 0,
  SYSTEM = 1,
  RING = 2,
  MUSIC = 3,
  ALARM = 4,
  NOTIFICATION = 5,
  BLUETOOTH_SCO = 6,
  ENFORCED_AUDIBLE = 7,
  DTMF = 8,
  TTS = 9,
  ACCESSIBILITY = 10,
};

enum class AudioSource : int32_t {
  DEFAULT = 0,
  MIC = 1,
  VOICE_UPLINK = 2,
  VOICE_DOWNLINK = 3,
  VOICE_CALL = 4,
  CAMCORDER = 5,
  VOICE_RECOGNITION = 6,
  VOICE_COMMUNICATION = 7,
  REMOTE_SUBMIX = 8,
  UNPROCESSED = 9,
  VOICE_PERFORMANCE = 10,
  ECHO_REFERENCE = 1997,
  FM_TUNER = 1998,
  HOTWORD = 1999,
};

// A format is a main value in the top byte (MAIN_MASK) plus a sub-format in the low 24 bits
// (SUB_MASK). For PCM the main value is zero, so PCM_16_BIT equals its sub-format 0x1, and DEFAULT
// and PCM are both the all-zero word. INVALID is all ones, which is outside every main value
// listed.
enum class AudioFormat : uint32_t {
  INVALID = 0xFFFFFFFFu,
  DEFAULT = 0,
  PCM = 0x00000000u,
  MP3 = 0x01000000u,
  AMR_NB = 0x02000000u,
  AMR_WB = 0x03000000u,
  AAC = 0x04000000u,
  HE_AAC_V1 = 0x05000000u,
  HE_AAC_V2 = 0x06000000u,
  VORBIS = 0x07000000u,
  OPUS = 0x08000000u,
  AC3 = 0x09000000u,
  E_AC3 = 0x0A000000u,
  DTS = 0x0B000000u,
  DTS_HD = 0x0C000000u,
  IEC61937 = 0x0D000000u,
  MAIN_MASK = 0xFF000000u,
  SUB_MASK = 0x00FFFFFFu,
  PCM_SUB_16_BIT = 0x1u,
  PCM_SUB_8_BIT = 0x2u,
  PCM_SUB_32_BIT = 0x3u,
  PCM_SUB_8_24_BIT = 0x4u,
  PCM_SUB_FLOAT = 0x5u,
  PCM_SUB_24_BIT_PACKED = 0x6u,
  PCM_16_BIT = 0x1u,
  PCM_8_BIT = 0x2u,
  PCM_32_BIT = 0x3u,
  PCM_8_24_BIT = 0x4u,
  PCM_FLOAT = 0x5u,
  PCM_24_BIT_PACKED = 0x6u,
};

// Output and input positions reuse the same bit values: 0x4 is both OUT_FRONT_CENTER and IN_LEFT,
// so a mask only has meaning together with its direction. Composite masks are ORs of positions.
// For example, OUT_STEREO is 0x1 | 0x2 = 0x3, OUT_QUAD is 0x1 | 0x2 | 0x10 | 0x20 = 0x33, and
// IN_STEREO is 0x4 | 0x8 = 0xC.
enum class AudioChannelMask : uint32_t {
  REPRESENTATION_POSITION = 0u,
  REPRESENTATION_INDEX = 2u,
  NONE = 0x0u,
  INVALID = 0xC0000000u,
  OUT_FRONT_LEFT = 0x1u,
  OUT_FRONT_RIGHT = 0x2u,
  OUT_FRONT_CENTER = 0x4u,
  OUT_LOW_FREQUENCY = 0x8u,
  OUT_BACK_LEFT = 0x10u,
  OUT_BACK_RIGHT = 0x20u,
  OUT_FRONT_LEFT_OF_CENTER = 0x40u,
  OUT_FRONT_RIGHT_OF_CENTER = 0x80u,
  OUT_BACK_CENTER = 0x100u,
  OUT_SIDE_LEFT = 0x200u,
  OUT_SIDE_RIGHT = 0x400u,
  OUT_MONO = OUT_FRONT_LEFT,
  OUT_STEREO = OUT_FRONT_LEFT | OUT_FRONT_RIGHT,
  OUT_QUAD = OUT_FRONT_LEFT | OUT_FRONT_RIGHT | OUT_BACK_LEFT | OUT_BACK_RIGHT,
  IN_LEFT = 0x4u,
  IN_RIGHT = 0x8u,
  IN_FRONT = 0x10u,
  IN_BACK = 0x20u,
  IN_LEFT_PROCESSED = 0x40u,
  IN_RIGHT_PROCESSED = 0x80u,
  IN_FRONT_PROCESSED = 0x100u,
  IN_BACK_PROCESSED = 0x200u,
  IN_PRESSURE = 0x400u,
  IN_X_AXIS = 0x800u,
  IN_Y_AXIS = 0x1000u,
  IN_Z_AXIS = 0x2000u,
  IN_VOICE_UPLINK = 0x4000u,
  IN_VOICE_DNLINK = 0x8000u,
  IN_MONO = IN_FRONT,
  IN_STEREO = IN_LEFT | IN_RIGHT,
  IN_FRONT_BACK = IN_FRONT | IN_BACK,
};

// Input devices carry BIT_IN, the top bit, so an input and an output with the same low bits stay
// distinct: IN_BUILTIN_MIC is 0x80000000 | 0x4 = 0x80000004, while OUT_WIRED_HEADSET is 0x4.
// BIT_DEFAULT alone is OUT_DEFAULT, and together with BIT_IN it is IN_DEFAULT, 0xC0000000.
// OUT_HDMI, IN_HDMI and IN_TELEPHONY_RX are aliases of existing values, not extra bits.
enum class AudioDevice : uint32_t {
  NONE = 0x0u,
  BIT_IN = 0x80000000u,
  BIT_DEFAULT = 0x40000000u,
  OUT_EARPIECE = 0x1u,
  OUT_SPEAKER = 0x2u,
  OUT_WIRED_HEADSET = 0x4u,
  OUT_WIRED_HEADPHONE = 0x8u,
  OUT_BLUETOOTH_SCO = 0x10u,
  OUT_BLUETOOTH_SCO_HEADSET = 0x20u,
  OUT_BLUETOOTH_SCO_CARKIT = 0x40u,
  OUT_BLUETOOTH_A2DP = 0x80u,
  OUT_BLUETOOTH_A2DP_HEADPHONES = 0x100u,
  OUT_BLUETOOTH_A2DP_SPEAKER = 0x200u,
  OUT_AUX_DIGITAL = 0x400u,
  OUT_HDMI = OUT_AUX_DIGITAL,
  OUT_ANLG_DOCK_HEADSET = 0x800u,
  OUT_DGTL_DOCK_HEADSET = 0x1000u,
  OUT_USB_ACCESSORY = 0x2000u,
  OUT_USB_DEVICE = 0x4000u,
  OUT_REMOTE_SUBMIX = 0x8000u,
  OUT_TELEPHONY_TX = 0x10000u,
  OUT_LINE = 0x20000u,
  OUT_HDMI_ARC = 0x40000u,
  OUT_SPDIF = 0x80000u,
  OUT_FM = 0x100000u,
  OUT_AUX_LINE = 0x200000u,
  OUT_SPEAKER_SAFE = 0x400000u,
  OUT_IP = 0x800000u,
  OUT_BUS = 0x1000000u,
  OUT_PROXY = 0x2000000u,
  OUT_USB_HEADSET = 0x4000000u,
  OUT_HEARING_AID = 0x8000000u,
  OUT_ECHO_CANCELLER = 0x10000000u,
  OUT_DEFAULT = BIT_DEFAULT,
  IN_COMMUNICATION = BIT_IN | 0x1u,
  IN_AMBIENT = BIT_IN | 0x2u,
  IN_BUILTIN_MIC = BIT_IN | 0x4u,
  IN_BLUETOOTH_SCO_HEADSET = BIT_IN | 0x8u,
  IN_WIRED_HEADSET = BIT_IN | 0x10u,
  IN_AUX_DIGITAL = BIT_IN | 0x20u,
  IN_HDMI = IN_AUX_DIGITAL,
  IN_VOICE_CALL = BIT_IN | 0x40u,
  IN_TELEPHONY_RX = IN_VOICE_CALL,
  IN_BACK_MIC = BIT_IN | 0x80u,
  IN_REMOTE_SUBMIX = BIT_IN | 0x100u,
  IN_ANLG_DOCK_HEADSET = BIT_IN | 0x200u,
  IN_DGTL_DOCK_HEADSET = BIT_IN | 0x400u,
  IN_USB_ACCESSORY = BIT_IN | 0x800u,
  IN_USB_DEVICE = BIT_IN | 0x1000u,
  IN_FM_TUNER = BIT_IN | 0x2000u,
  IN_TV_TUNER = BIT_IN | 0x4000u,
  IN_LINE = BIT_IN | 0x8000u,
  IN_SPDIF = BIT_IN | 0x10000u,
  IN_BLUETOOTH_A2DP = BIT_IN | 0x20000u,
  IN_LOOPBACK = BIT_IN | 0x40000u,
  IN_IP = BIT_IN | 0x80000u,
  IN_BUS = BIT_IN | 0x100000u,
  IN_PROXY = BIT_IN | 0x1000000u,
  IN_USB_HEADSET = BIT_IN | 0x2000000u,
  IN_BLUETOOTH_BLE = BIT_IN | 0x4000000u,
  IN_ECHO_REFERENCE = BIT_IN | 0x10000000u,
  IN_DEFAULT = BIT_IN | BIT_DEFAULT,
};

// Flags are ORed together into a plain int32_t word; for example, FAST | RAW is 0x4 | 0x100 =
// 0x104. Output and input flags are separate sets whose bits overlap: FAST is 0x4 here but 0x1 in
// AudioInputFlag, so a word must be read with the right enum.
enum class AudioOutputFlag : int32_t {
  NONE = 0x0,
  DIRECT = 0x1,
  PRIMARY = 0x2,
  FAST = 0x4,
  DEEP_BUFFER = 0x8,
  COMPRESS_OFFLOAD = 0x10,
  NON_BLOCKING = 0x20,
  HW_AV_SYNC = 0x40,
  TTS = 0x80,
  RAW = 0x100,
  SYNC = 0x200,
  IEC958_NONAUDIO = 0x400,
  DIRECT_PCM = 0x2000,
  MMAP_NOIRQ = 0x4000,
  VOIP_RX = 0x8000,
  INCALL_MUSIC = 0x10000,
};

enum class AudioInputFlag : int32_t {
  NONE = 0x0,
  FAST = 0x1,
  HW_HOTWORD = 0x2,
  RAW = 0x4,
  SYNC = 0x8,
  MMAP_NOIRQ = 0x10,
  VOIP_TX = 0x20,
  HW_AV_SYNC = 0x40,
  DIRECT = 0x80,
};

enum class AudioMode : int32_t {
  NORMAL = 0,
  RINGTONE = 1,
  IN_CALL = 2,
  IN_COMMUNICATION = 3,
  CALL_SCREEN = 4,
};

enum class AudioUsage : int32_t {
  UNKNOWN = 0,
  MEDIA = 1,
  VOICE_COMMUNICATION = 2,
  VOICE_COMMUNICATION_SIGNALLING = 3,
  ALARM = 4,
  NOTIFICATION = 5,
  NOTIFICATION_TELEPHONY_RINGTONE = 6,
  ASSISTANCE_ACCESSIBILITY = 11,
  ASSISTANCE_NAVIGATION_GUIDANCE = 12,
  ASSISTANCE_SONIFICATION = 13,
  GAME = 14,
  VIRTUAL_SOURCE = 15,
  ASSISTANT = 16,
};

enum class AudioContentType : uint32_t {
  UNKNOWN = 0,
  SPEECH = 1,
  MUSIC = 2,
  MOVIE = 3,
  SONIFICATION = 4,
};

enum class AudioEncapsulationMode : int32_t {
  NONE = 0,
  ELEMENTARY_STREAM = 1,
  HANDLE = 2,
};

// The channelMask field holds AudioChannelMask bits as a word. streamType defaults to VOICE_CALL,
// the enumerator equal to zero, rather than to DEFAULT, which is -1.
struct AudioOffloadInfo {
  uint32_t sampleRateHz = 0;
  uint32_t channelMask = 0;  // bitfield<AudioChannelMask>
  AudioFormat format = AudioFormat::DEFAULT;
  AudioStreamType streamType = AudioStreamType::VOICE_CALL;
  uint32_t bitRatePerSecond = 0;
  int64_t durationMicroseconds = 0;
  bool hasVideo = false;
  bool isStreaming = false;
  uint32_t bitWidth = 0;
  uint32_t bufferSize = 0;
  AudioUsage usage = AudioUsage::UNKNOWN;
  AudioEncapsulationMode encapsulationMode = AudioEncapsulationMode::NONE;
  int32_t contentId = 0;
  int32_t syncId = 0;
  bool operator==(const AudioOffloadInfo&) const = default;
};

// A full AudioOffloadInfo is embedded here, so the defaulted operator== also compares every
// offload field. Two configs that differ only in offloadInfo.bitWidth are therefore unequal.
struct AudioConfig {
  uint32_t sampleRateHz = 0;
  uint32_t channelMask = 0;  // bitfield<AudioChannelMask>
  AudioFormat format = AudioFormat::DEFAULT;
  AudioOffloadInfo offloadInfo;
  uint64_t frameCount = 0;
  bool operator==(const AudioConfig&) const = default;
};

struct AudioGainConfig {
  int32_t index = 0;
  uint32_t mode = 0;
  uint32_t channelMask = 0;
  // This array always has 32 entries, whatever channelMask selects.
  hidl_array<int32_t, 32> values;
  uint32_t rampDurationMs = 0;
  bool operator==(const AudioGainConfig&) const = default;
};

struct AudioGain {
  uint32_t mode = 0;
  uint32_t channelMask = 0;
  int32_t minValue = 0;
  int32_t maxValue = 0;
  int32_t defaultValue = 0;
  uint32_t stepValue = 0;
  uint32_t minRampMs = 0;
  uint32_t maxRampMs = 0;
  bool operator==(const AudioGain&) const = default;
};

enum class AudioPortRole : int32_t { NONE = 0, SOURCE = 1, SINK = 2 };
enum class AudioPortType : int32_t { NONE = 0, DEVICE = 1, MIX = 2, SESSION = 3 };

// Port and port configuration, reduced to the members without a type-dependent extension: the
// service never looks inside them, it only hands them back.
struct AudioPortConfig {
  AudioPortHandle id = 0;
  uint32_t configMask = 0;
  uint32_t sampleRateHz = 0;
  uint32_t channelMask = 0;
  AudioFormat format = AudioFormat::DEFAULT;
  AudioGainConfig gain;
  AudioPortType type = AudioPortType::NONE;
  AudioPortRole role = AudioPortRole::NONE;
  bool operator==(const AudioPortConfig&) const = default;
};

// Because of its string and vectors, AudioPort is marshalled field by field in the transport. The
// defaulted operator== compares the vectors element by element and also compares the nested
// activeConfig.
struct AudioPort {
  AudioPortHandle id = 0;
  AudioPortRole role = AudioPortRole::NONE;
  hidl_string name;
  hidl_vec<uint32_t> sampleRates;
  hidl_vec<uint32_t> channelMasks;
  hidl_vec<AudioFormat> formats;
  hidl_vec<AudioGain> gains;
  AudioPortConfig activeConfig;
  AudioPortType type = AudioPortType::NONE;
  bool operator==(const AudioPort&) const = default;
};

struct PlaybackTrackMetadata {
  AudioUsage usage = AudioUsage::UNKNOWN;
  AudioContentType contentType = AudioContentType::UNKNOWN;
  float gain = 0;
  bool operator==(const PlaybackTrackMetadata&) const = default;
};

// Only the tracks vector is written and read for this struct, and the same holds for SinkMetadata,
// so adding a member here means extending both marshalling functions.
struct SourceMetadata {
  hidl_vec<PlaybackTrackMetadata> tracks;
  bool operator==(const SourceMetadata&) const = default;
};

struct RecordTrackMetadata {
  AudioSource source = AudioSource::DEFAULT;
  float gain = 0;
  bool operator==(const RecordTrackMetadata&) const = default;
};

struct SinkMetadata {
  hidl_vec<RecordTrackMetadata> tracks;
  bool operator==(const SinkMetadata&) const = default;
};

struct ThreadInfo {
  int64_t pid = 0;
  int64_t tid = 0;
  bool operator==(const ThreadInfo&) const = default;
};

}  // namespace android::hardware::audio::common::V6_0
