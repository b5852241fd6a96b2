/*
 * Declares the version 6.0 audio HAL value types that the device and stream interfaces exchange:
 * result codes, drain modes, time and MMAP position records, key/value parameters, device
 * addresses, microphone descriptions and playback-rate settings. The enumerators carry fixed
 * numbers that cross process boundaries, so they must not be renumbered; the tests pin the Result
 * codes and the queue flag bits. Most structs get a defaulted member-wise operator==, while
 * DeviceAddress compares its union as raw bytes. Including this header also ties the including
 * binary to the interfaces library through the symbol referenced below.
 */
#pragma once

// Types of android.hardware.audio@6.0 with their published values.

#include <android/hardware/audio/common/6.0/types.h>
#include <hidl/HidlSupport.h>
#include <stdint.h>

#include <cstring>

// Defined by the interfaces' library, which also carries them across processes: every user of
// the interfaces refers to it, so the library is loaded wherever they are used.
extern "C" const int android_hardware_audio_V6_0_interfaces;
// The [[gnu::used]] pointer keeps this reference from being discarded even though nothing reads
// it. Every translation unit that includes the header therefore leaves an undefined reference that
// only the interfaces library satisfies, and loading that library runs its registration of the
// remote interfaces.
[[gnu::used]] static const int* const kAndroidHardwareAudioV6_0Interfaces =
    &android_hardware_audio_V6_0_interfaces;

namespace android::hardware::audio::V6_0 {

using common::V6_0::AudioDevice;

enum class Result : int32_t {
  OK = 0,
  NOT_INITIALIZED = 1,
  INVALID_ARGUMENTS = 2,
  INVALID_STATE = 3,
  NOT_SUPPORTED = 4,
};

enum class AudioDrain : int32_t {
  ALL = 0,
  EARLY_NOTIFY = 1,
};

struct TimeSpec {
  uint64_t tvSec = 0;
  uint64_t tvNSec = 0;
  bool operator==(const TimeSpec&) const = default;
};

struct ParameterValue {
  hidl_string key;
  hidl_string value;
  bool operator==(const ParameterValue&) const = default;
};

enum class MmapBufferFlag : uint32_t {
  NONE = 0x0,
  APPLICATION_SHAREABLE = 0x1,
};

// The shared memory of an MMAP buffer travels as a handle here.
struct MmapBufferInfo {
  hidl_handle sharedMemory;
  int32_t bufferSizeFrames = 0;
  int32_t burstSizeFrames = 0;
  uint32_t flags = 0;  // bitfield<MmapBufferFlag>
};

struct MmapPosition {
  int64_t timeNanoseconds = 0;
  int32_t positionFrames = 0;
  bool operator==(const MmapPosition&) const = default;
};

enum class MessageQueueFlagBits : uint32_t {
  NOT_EMPTY = 1 << 0,
  NOT_FULL = 1 << 1,
};

struct DeviceAddress {
  AudioDevice device = AudioDevice::NONE;
  // Nothing records which of mac, ipv4 or alsa is in use. The constructor zeroes alsa, the widest
  // member at two int32_t, so every byte of a default address starts at zero and byte-wise copying
  // and comparison give stable results.
  union Address {
    hidl_array<uint8_t, 6> mac;
    hidl_array<uint8_t, 4> ipv4;
    struct Alsa {
      int32_t card;
      int32_t device;
    } alsa;
    Address() : alsa{0, 0} {}
  } address;
  hidl_string busAddress;
  hidl_string rmAddress;

  // The union is compared with memcmp over sizeof(address) rather than by member, because the
  // active member is unknown. For example, two addresses that differ only in alsa.card (0 versus
  // 1) are unequal even when their device uses a MAC address.
  bool operator==(const DeviceAddress& o) const {
    return device == o.device && memcmp(&address, &o.address, sizeof(address)) == 0 &&
           busAddress == o.busAddress && rmAddress == o.rmAddress;
  }
  bool operator!=(const DeviceAddress& o) const { return !(*this == o); }
};

enum class AudioMicrophoneChannelMapping : uint32_t {
  UNUSED = 0,
  DIRECT = 1,
  PROCESSED = 2,
};

enum class AudioMicrophoneLocation : uint32_t {
  UNKNOWN = 0,
  MAINBODY = 1,
  MAINBODY_MOVABLE = 2,
  PERIPHERAL = 3,
};

enum class AudioMicrophoneDirectionality : uint32_t {
  UNKNOWN = 0,
  OMNI = 1,
  BI_DIRECTIONAL = 2,
  CARDIOID = 3,
  HYPER_CARDIOID = 4,
  SUPER_CARDIOID = 5,
};

struct AudioFrequencyResponsePoint {
  float frequency = 0;
  float level = 0;
  bool operator==(const AudioFrequencyResponsePoint&) const = default;
};

struct AudioMicrophoneCoordinate {
  float x = 0;
  float y = 0;
  float z = 0;
  bool operator==(const AudioMicrophoneCoordinate&) const = default;
};

struct MicrophoneInfo {
  hidl_string deviceId;
  DeviceAddress deviceAddress;
  hidl_vec<AudioMicrophoneChannelMapping> channelMapping;
  AudioMicrophoneLocation location = AudioMicrophoneLocation::UNKNOWN;
  int32_t group = 0;
  uint32_t indexInTheGroup = 0;
  float sensitivity = 0;
  float maxSpl = 0;
  float minSpl = 0;
  AudioMicrophoneDirectionality directionality = AudioMicrophoneDirectionality::UNKNOWN;
  hidl_vec<AudioFrequencyResponsePoint> frequencyResponse;
  AudioMicrophoneCoordinate position;
  AudioMicrophoneCoordinate orientation;
  bool operator==(const MicrophoneInfo&) const = default;
};

enum class MicrophoneDirection : int32_t {
  UNSPECIFIED = 0,
  FRONT = 1,
  BACK = 2,
  EXTERNAL = 3,
};

enum class DualMonoMode : int32_t {
  OFF = 0,
  LR = 1,
  LL = 2,
  RR = 3,
};

using AudioDescriptionMixLevel = float;

enum class TimestretchMode : int32_t { DEFAULT = 0, VOICE = 1 };
enum class TimestretchFallbackMode : int32_t { MUTE = 1, FAIL = 2 };

struct PlaybackRate {
  float speed = 0;
  float pitch = 0;
  TimestretchMode timestretchMode = TimestretchMode::DEFAULT;
  TimestretchFallbackMode fallbackMode = static_cast<TimestretchFallbackMode>(0);
  bool operator==(const PlaybackRate&) const = default;
};

}  // namespace android::hardware::audio::V6_0
