/*
 * Declares the nanosecond clock reader systemTime and integer unit conversions around the signed
 * 64-bit nsecs_t. The enum values select which clock systemTime reads, and the no-argument
 * overload reads the monotonic one.
 */
#pragma once

// Clock readings in nanoseconds.

#include <stdint.h>

typedef int64_t nsecs_t;

enum {
  SYSTEM_TIME_REALTIME = 0,
  SYSTEM_TIME_MONOTONIC = 1,
  SYSTEM_TIME_PROCESS = 2,
  SYSTEM_TIME_THREAD = 3,
  SYSTEM_TIME_BOOTTIME = 4,
};

#ifdef __cplusplus
extern "C" {
#endif
nsecs_t systemTime(int clock);
#ifdef __cplusplus
}
inline nsecs_t systemTime() { return systemTime(SYSTEM_TIME_MONOTONIC); }
#endif

// Conversions into nanoseconds multiply in 64 bits, so about 292 years is the largest span that
// fits.
static inline nsecs_t seconds_to_nanoseconds(nsecs_t secs) { return secs * 1000000000; }
static inline nsecs_t milliseconds_to_nanoseconds(nsecs_t ms) { return ms * 1000000; }
static inline nsecs_t microseconds_to_nanoseconds(nsecs_t us) { return us * 1000; }
// Conversions out of nanoseconds truncate toward zero: 1999999 ns gives 1 ms, and -1500000 ns
// gives -1 ms.
static inline nsecs_t nanoseconds_to_seconds(nsecs_t ns) { return ns / 1000000000; }
static inline nsecs_t nanoseconds_to_milliseconds(nsecs_t ns) { return ns / 1000000; }
static inline nsecs_t nanoseconds_to_microseconds(nsecs_t ns) { return ns / 1000; }
static inline nsecs_t s2ns(nsecs_t v) { return seconds_to_nanoseconds(v); }
static inline nsecs_t ms2ns(nsecs_t v) { return milliseconds_to_nanoseconds(v); }
static inline nsecs_t us2ns(nsecs_t v) { return microseconds_to_nanoseconds(v); }
static inline nsecs_t ns2s(nsecs_t v) { return nanoseconds_to_seconds(v); }
static inline nsecs_t ns2ms(nsecs_t v) { return nanoseconds_to_milliseconds(v); }
static inline nsecs_t ns2us(nsecs_t v) { return nanoseconds_to_microseconds(v); }
