#pragma once

// Configuration check, microphone description and small arithmetic shared by the audio units,
// and the failure line every unit writes when a method reports a failure.

#include <android/hardware/audio/6.0/types.h>
#include <android/hardware/audio/common/6.0/types.h>
#include <utils/Timers.h>

#include <cstddef>
#include <cstdint>

namespace android::hardware::audio::V6_0::implementation {

using ::android::hardware::audio::common::V6_0::AudioChannelMask;
using ::android::hardware::audio::common::V6_0::AudioConfig;
using ::android::hardware::audio::common::V6_0::AudioDevice;
using ::android::hardware::audio::common::V6_0::AudioFormat;
using ::android::hardware::audio::V6_0::DeviceAddress;
using ::android::hardware::audio::V6_0::MicrophoneInfo;
using ::android::hardware::audio::V6_0::Result;
using ::android::hardware::audio::V6_0::TimeSpec;

// Tag of every line the audio service logs.
inline constexpr char kAudioLogTag[] = "android.hardware.audio.service.kel";

namespace util {

// Fills every field of `suggested`; true exactly when `requested` can be served unchanged.
// durationMs sets the frame count suggested when none was requested.
bool checkAudioConfig(bool isOut, size_t durationMs, const AudioConfig& requested,
                      AudioConfig& suggested);
MicrophoneInfo getMicrophoneInfo();
size_t countChannels(uint32_t mask);
size_t getBytesPerSample(AudioFormat format);
TimeSpec nsecs2TimeSpec(nsecs_t ns);

// Writes "<source>:<function>:<line> failure: <what>" at error priority.
void logFailure(const char* source, const char* function, int line, const char* what);

}  // namespace util
}  // namespace android::hardware::audio::V6_0::implementation

// Logs the failure line for `what` (a result such as Result::NOT_SUPPORTED, or false, or
// nullptr, spelled as written) from the calling function, at this line. The calling unit
// defines kSourcePath, its path as the failure lines name it.
#define AUDIO_LOG_FAILURE(what)                                                             \
  ::android::hardware::audio::V6_0::implementation::util::logFailure(kSourcePath, __func__, \
                                                                     __LINE__, #what)
