/*
 * Gives input streams a port chosen by device. The FM tuner and the telephony receive device get
 * synthesised sources paced by the given clock. The built-in mic gets a CrasSource, which reads
 * from a capture CRAS bridge. Only 16-bit PCM is accepted, and position queries copy the bridge's
 * drained-frame count into the stream's counter with a monotonic timestamp.
 */
#include "device_port_source.h"

#define LOG_TAG "android.hardware.audio.service.kel"
#include <log/log.h>
#include <utils/Timers.h>

#include <cerrno>

#include "generated_source.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

constexpr char kSourcePath[] = "vendor/kel/android/audio/device_port_source";

}  // namespace

// The bridge is null when Open failed; create tests isOpen before handing the source out.
CrasSource::CrasSource(uint64_t& frames, const AudioConfig& config)
    : mFrames(frames), mBridge(cras::CrasBridge::Open(cras::AUDIO_DIRECTION_INPUT, config)) {}

Result CrasSource::getCapturePosition(uint64_t& frames, uint64_t& time) {
  // The frames counted here are those this source has read out of the bridge's ring.
  mFrames = mBridge->frames();
  frames = mFrames;
  time = static_cast<uint64_t>(systemTime(SYSTEM_TIME_MONOTONIC));
  return Result::OK;
}

ssize_t CrasSource::read(void* data, size_t bytes) {
  // A stream CRAS has given up on delivers nothing any more.
  if (mBridge->streamFailed()) return -EPIPE;
  // 0 means no data arrived within 100 ms; a request smaller than one frame also yields 0.
  return mBridge->AudioInRead(static_cast<uint8_t*>(data), bytes);
}

std::unique_ptr<DevicePortSource> DevicePortSource::create(const DeviceAddress& address,
                                                           const AudioConfig& config, const int&,
                                                           uint64_t& frames,
                                                           const MonotonicClock& clock) {
  if (config.format != AudioFormat::PCM_16_BIT) {
    ALOGE("%s:%d Only PCM_16_BIT is supported", __func__, __LINE__);
    AUDIO_LOG_FAILURE(nullptr);
    return nullptr;
  }
  switch (address.device) {
    case AudioDevice::IN_FM_TUNER:
      // The generated sources' constructors have no failure path, so these cases need no open
      // check.
      return std::make_unique<GeneratedSource<RepeatGenerator>>(frames, config, clock);
    case AudioDevice::IN_TELEPHONY_RX:
      return std::make_unique<GeneratedSource<BusySignalGenerator>>(frames, config, clock);
    case AudioDevice::IN_BUILTIN_MIC: {
      auto source = std::make_unique<CrasSource>(frames, config);
      if (!source->isOpen()) {
        source.reset();
        AUDIO_LOG_FAILURE(nullptr);
        return nullptr;
      }
      return source;
    }
    default:
      ALOGE("%s:%d unsupported device: %x", __func__, __LINE__,
            static_cast<uint32_t>(address.device));
      AUDIO_LOG_FAILURE(nullptr);
      return nullptr;
  }
}

}  // namespace android::hardware::audio::V6_0::implementation
