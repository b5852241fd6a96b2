#include "monotonic_clock.h"

#include <time.h>

#include <cerrno>

namespace android::hardware::audio::V6_0::implementation {

nsecs_t MonotonicClock::now() const { return systemTime(SYSTEM_TIME_MONOTONIC); }

bool MonotonicClock::sleepUntil(nsecs_t deadline) const {
  timespec ts = {.tv_sec = static_cast<time_t>(deadline / 1000000000),
                 .tv_nsec = static_cast<long>(deadline % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  return true;
}

const MonotonicClock& MonotonicClock::system() {
  static const MonotonicClock clock;
  return clock;
}

bool InterruptibleClock::sleepUntil(nsecs_t deadline) const {
  for (;;) {
    const nsecs_t left = deadline - now();
    if (left <= 0) return true;
    uint32_t state = 0;
    const status_t result = mFlag->wait(mBits, &state, left, /*retry=*/true);
    if (result == ::android::TIMED_OUT) continue;  // the deadline is checked against the clock
    if (result != ::android::OK) return MonotonicClock::sleepUntil(deadline);
    if (state != 0) {
      // Taken from the flag to see them: put back for the thread's loop.
      mFlag->wake(state);
      return false;
    }
  }
}

}  // namespace android::hardware::audio::V6_0::implementation
