/*
 * systemTime reads one of five clocks, chosen by index, and returns nanoseconds.
 */
#include <utils/Timers.h>

#include <time.h>

nsecs_t systemTime(int clock) {
  static const clockid_t kClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
                                      CLOCK_THREAD_CPUTIME_ID, CLOCK_BOOTTIME};
  clockid_t id = CLOCK_MONOTONIC;
  // An index outside 0 to 4 falls back to CLOCK_MONOTONIC.
  if (clock >= 0 && clock < static_cast<int>(sizeof(kClocks) / sizeof(kClocks[0]))) {
    id = kClocks[clock];
  }
  struct timespec t = {};
  clock_gettime(id, &t);
  return static_cast<nsecs_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
