#pragma once

// Capture sources that synthesise their audio in real time instead of reaching a device: the
// telephony receive path (busy tone) and the FM tuner (440 Hz).

#include <utils/Timers.h>

#include <cstdint>

#include "device_port_source.h"
#include "monotonic_clock.h"
#include "signal_generators.h"

namespace android::hardware::audio::V6_0::implementation {

template <class G>
class GeneratedSource : public DevicePortSource {
 public:
  GeneratedSource(uint64_t& frames, const AudioConfig& config,
                  const MonotonicClock& clock = MonotonicClock::system());

  Result getCapturePosition(uint64_t& frames, uint64_t& time) override;
  // Waits until half the requested frames have accrued since the last delivery, then writes
  // everything accrued, up to the request, as whole 16-bit frames. A wait the clock ends early
  // ends the read with what has accrued.
  ssize_t read(void* data, size_t bytes) override;

 private:
  // Frames accrued since the start, at millisecond resolution.
  uint64_t elapsedFrames(nsecs_t now) const;

  uint64_t& mFrames;
  const MonotonicClock& mClock;
  const nsecs_t mStartTime;
  const uint32_t mSampleRate;
  const uint32_t mChannels;
  uint64_t mReportedFrames = 0;
  uint64_t mDeliveredFrames = 0;
  G mGenerator;
};

extern template class GeneratedSource<BusySignalGenerator>;
extern template class GeneratedSource<RepeatGenerator>;

}  // namespace android::hardware::audio::V6_0::implementation
