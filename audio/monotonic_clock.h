#pragma once

// The monotonic clock the synthesised capture sources pace themselves by. A stream's read thread
// hands its source a clock whose waits end as soon as the stream asks the thread to stand by or
// to exit, so that neither waits for a read to fill; tests substitute a clock of their own.

#include <fmq/EventFlag.h>
#include <utils/Timers.h>

#include <cstdint>

namespace android::hardware::audio::V6_0::implementation {

class MonotonicClock {
 public:
  virtual ~MonotonicClock() {}
  virtual nsecs_t now() const;
  // Waits until the clock reaches deadline: true. False when the wait was ended before (the
  // caller stops waiting for whatever it waited for).
  virtual bool sleepUntil(nsecs_t deadline) const;
  static const MonotonicClock& system();
};

// Its waits end early when one of `bits` is woken on `flag`; the bits are set again for
// whoever waits on the flag for them next (the thread's own loop).
class InterruptibleClock : public MonotonicClock {
 public:
  InterruptibleClock(::android::hardware::EventFlag* flag, uint32_t bits)
      : mFlag(flag), mBits(bits) {}
  bool sleepUntil(nsecs_t deadline) const override;

 private:
  ::android::hardware::EventFlag* const mFlag;
  const uint32_t mBits;
};

}  // namespace android::hardware::audio::V6_0::implementation
