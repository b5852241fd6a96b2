/*
 * Gives output streams a port. create accepts only 16-bit PCM on the speaker or the telephony
 * transmit device, and both get a CrasSink, which puts a playback CRAS bridge behind the
 * DevicePortSink interface. write hands bytes to the bridge's ring, and position queries copy the
 * bridge's drained-frame count into the stream's counter.
 */
#include "device_port_sink.h"

#define LOG_TAG "android.hardware.audio.service.kel"
#include <log/log.h>
#include <utils/Timers.h>

#include <cerrno>

namespace android::hardware::audio::V6_0::implementation {
namespace {

constexpr char kSourcePath[] = "vendor/kel/android/audio/device_port_sink";

}  // namespace

CrasSink::CrasSink(uint64_t& frames, const AudioConfig& config) : mFrames(frames) {
  ALOGI("CrasSink constructed");
  // Open returns null on any failure; create checks isOpen and drops such a sink.
  mBridge = cras::CrasBridge::Open(cras::AUDIO_DIRECTION_OUTPUT, config);
}

Result CrasSink::getPresentationPosition(uint64_t& frames, TimeSpec& ts) {
  // The count is of frames CRAS pulled out of the ring, not frames written, so audio still queued
  // in the ring is not included.
  mFrames = mBridge->frames();
  frames = mFrames;
  ts = util::nsecs2TimeSpec(systemTime(SYSTEM_TIME_MONOTONIC));
  return Result::NOT_SUPPORTED;
}

ssize_t CrasSink::write(const void* data, size_t bytes) {
  // A stream CRAS has given up on takes nothing any more: say so rather than 0 bytes.
  if (mBridge->streamFailed()) return -EPIPE;
  // Only whole frames are taken, after waiting at most one period for room.
  return static_cast<ssize_t>(mBridge->AudioOutWrite(static_cast<const uint8_t*>(data), bytes));
}

std::unique_ptr<DevicePortSink> DevicePortSink::create(const DeviceAddress& address,
                                                       const AudioConfig& config, const int&,
                                                       uint64_t& frames) {
  if (config.format != AudioFormat::PCM_16_BIT) {
    ALOGE("%s:%d Only PCM_16_BIT is supported", __func__, __LINE__);
    AUDIO_LOG_FAILURE(nullptr);
    return nullptr;
  }
  switch (address.device) {
    case AudioDevice::OUT_SPEAKER:
    case AudioDevice::OUT_TELEPHONY_TX: {
      auto sink = std::make_unique<CrasSink>(frames, config);
      if (!sink->isOpen()) {
        sink.reset();
        AUDIO_LOG_FAILURE(nullptr);
        return nullptr;
      }
      return sink;
    }
    default:
      ALOGE("%s:%d unsupported device: %x", __func__, __LINE__,
            static_cast<uint32_t>(address.device));
      AUDIO_LOG_FAILURE(nullptr);
      return nullptr;
  }
}

}  // namespace android::hardware::audio::V6_0::implementation
