/*
 * Validates a requested stream configuration against the rates, channel masks and 16-bit PCM
 * format supported here, filling in a suggestion a caller can retry with and logging an error line
 * per refused part through logFailure. It also supplies a fixed microphone description, channel
 * and sample-size arithmetic, and a nanosecond-to-TimeSpec conversion.
 */
#include "util.h"

#define LOG_TAG "android.hardware.audio.service.kel"
#include <log/log.h>

#include <bit>
#include <cfloat>

namespace android::hardware::audio::V6_0::implementation::util {
namespace {

constexpr char kSourcePath[] = "vendor/kel/android/audio/util";

constexpr uint32_t kSupportedRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};

// Takes the first supported rate at or above the request, so the list must stay ascending; a rate
// between entries is refused without logging, and only a rate above 48000 falls through to the
// last entry and logs.
bool checkSampleRateHz(uint32_t requested, uint32_t& suggested) {
  for (uint32_t rate : kSupportedRates) {
    if (rate >= requested) {
      suggested = rate;
      return rate == requested;
    }
  }
  suggested = kSupportedRates[std::size(kSupportedRates) - 1];
  AUDIO_LOG_FAILURE(false);
  return false;
}

bool isSupportedMask(bool isOut, uint32_t mask) {
  if (isOut) {
    switch (static_cast<AudioChannelMask>(mask)) {
      case AudioChannelMask::OUT_MONO:
      case AudioChannelMask::OUT_FRONT_RIGHT:
      case AudioChannelMask::OUT_STEREO:
      case AudioChannelMask::OUT_FRONT_CENTER:
        return true;
      default:
        return false;
    }
  }
  switch (static_cast<AudioChannelMask>(mask)) {
    case AudioChannelMask::IN_LEFT:
    case AudioChannelMask::IN_RIGHT:
    case AudioChannelMask::IN_STEREO:
    case AudioChannelMask::IN_MONO:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool checkAudioConfig(bool isOut, size_t durationMs, const AudioConfig& requested,
                      AudioConfig& suggested) {
  // Every field of suggested is written on all paths, so the caller need not initialize it.
  bool ok = checkSampleRateHz(requested.sampleRateHz, suggested.sampleRateHz);

  if (isSupportedMask(isOut, requested.channelMask)) {
    suggested.channelMask = requested.channelMask;
  } else {
    suggested.channelMask =
        static_cast<uint32_t>(isOut ? AudioChannelMask::OUT_STEREO : AudioChannelMask::IN_STEREO);
    ok = false;
    AUDIO_LOG_FAILURE(false);
  }

  // The format is suggested as 16-bit PCM in every case, so any other format only clears ok.
  suggested.format = AudioFormat::PCM_16_BIT;
  if (requested.format != AudioFormat::PCM_16_BIT) {
    ok = false;
    AUDIO_LOG_FAILURE(false);
  }

  suggested.offloadInfo = requested.offloadInfo;

  // A caller's frame count passes through even when the rate was changed; otherwise it is derived
  // from the suggested rate, e.g. 22050 Hz for 22 ms gives 485 frames, rounded up to 496.
  if (requested.frameCount != 0) {
    suggested.frameCount = requested.frameCount;
  } else {
    // Widening to 64 bits keeps rate times duration from overflowing.
    const uint64_t frames = uint64_t{suggested.sampleRateHz} * durationMs / 1000;
    suggested.frameCount = (frames + 15) / 16 * 16;
  }
  return ok;
}

MicrophoneInfo getMicrophoneInfo() {
  MicrophoneInfo info;
  info.deviceId = "kel audio input";
  info.location = AudioMicrophoneLocation::UNKNOWN;
  info.group = 0;
  info.indexInTheGroup = 0;
  // -FLT_MAX marks each unknown measurement and each position and orientation component.
  info.sensitivity = -FLT_MAX;
  info.maxSpl = -FLT_MAX;
  info.minSpl = -FLT_MAX;
  info.directionality = AudioMicrophoneDirectionality::UNKNOWN;
  info.position = {.x = -FLT_MAX, .y = -FLT_MAX, .z = -FLT_MAX};
  info.orientation = {.x = -FLT_MAX, .y = -FLT_MAX, .z = -FLT_MAX};
  return info;
}

size_t countChannels(uint32_t mask) { return static_cast<size_t>(std::popcount(mask)); }

size_t getBytesPerSample(AudioFormat format) {
  switch (format) {
    case AudioFormat::PCM_16_BIT:
      return 2;
    case AudioFormat::PCM_8_BIT:
      return 1;
    case AudioFormat::PCM_32_BIT:
    case AudioFormat::PCM_8_24_BIT:
    case AudioFormat::PCM_FLOAT:
      return 4;
    case AudioFormat::PCM_24_BIT_PACKED:
      return 3;
    case AudioFormat::IEC61937:
      return 2;
    default:
      return 0;
  }
}

// Division and remainder split the count, e.g. 86400123456789 ns gives 86400 s and 123456789 ns.
TimeSpec nsecs2TimeSpec(nsecs_t ns) {
  return TimeSpec{.tvSec = static_cast<uint64_t>(ns / 1000000000),
                  .tvNSec = static_cast<uint64_t>(ns % 1000000000)};
}

// Emits one error-level line of the form source:function:line failure: text, which the tests match
// on function name and text.
void logFailure(const char* source, const char* function, int line, const char* what) {
  ALOGE("%s:%s:%d failure: %s", source, function, line, what);
}

}  // namespace android::hardware::audio::V6_0::implementation::util
