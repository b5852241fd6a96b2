/*
 * TimeDelta stores a signed count of microseconds; coarser factories scale up into it, and the In*
 * getters truncate back down. Time wraps a system_clock time point, and subtracting two Times
 * yields a TimeDelta.
 */
#pragma once

// Durations and wall-clock time, on std::chrono.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace base {

class TimeDelta {
 public:
  constexpr TimeDelta() = default;
  constexpr explicit TimeDelta(std::chrono::microseconds us) : us_(us) {}

  // Scales to microseconds, so Seconds(2) holds 2,000,000 us. Inputs beyond about 9.2e12 seconds
  // overflow int64 microseconds.
  static constexpr TimeDelta FromSeconds(int64_t s) { return TimeDelta(std::chrono::seconds(s)); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) {
    return TimeDelta(std::chrono::milliseconds(ms));
  }
  static constexpr TimeDelta FromMicroseconds(int64_t us) {
    return TimeDelta(std::chrono::microseconds(us));
  }

  constexpr int64_t InSeconds() const {
    // duration_cast truncates toward zero, so 1,999,999 us gives 1 and -1,500,000 us gives -1.
    return std::chrono::duration_cast<std::chrono::seconds>(us_).count();
  }
  constexpr int64_t InMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(us_).count();
  }
  constexpr int64_t InMicroseconds() const { return us_.count(); }
  constexpr std::chrono::microseconds ToChrono() const { return us_; }
  constexpr bool is_zero() const { return us_.count() == 0; }
  constexpr bool is_positive() const { return us_.count() > 0; }

  constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(us_ + o.us_); }
  constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(us_ - o.us_); }
  constexpr TimeDelta operator*(int64_t n) const { return TimeDelta(us_ * n); }
  // The defaulted comparison orders by the single microsecond field.
  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  std::chrono::microseconds us_{0};
};

constexpr TimeDelta Seconds(int64_t s) { return TimeDelta::FromSeconds(s); }
constexpr TimeDelta Milliseconds(int64_t ms) { return TimeDelta::FromMilliseconds(ms); }
constexpr TimeDelta Microseconds(int64_t us) { return TimeDelta::FromMicroseconds(us); }

// Wall-clock time (the system clock).
class Time {
 public:
  constexpr Time() = default;
  // The system clock can be set back, so a later Now() minus an earlier one can be negative.
  static Time Now() { return Time(std::chrono::system_clock::now()); }
  int64_t ToTimeT() const { return std::chrono::system_clock::to_time_t(tp_); }
  int64_t InMicrosecondsSinceUnixEpoch() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(tp_.time_since_epoch()).count();
  }
  TimeDelta operator-(Time o) const {
    // The clock may tick finer than microseconds; the cast truncates the difference to whole
    // microseconds.
    return TimeDelta(std::chrono::duration_cast<std::chrono::microseconds>(tp_ - o.tp_));
  }

 private:
  explicit Time(std::chrono::system_clock::time_point tp) : tp_(tp) {}
  // A default-constructed Time is the system clock's epoch.
  std::chrono::system_clock::time_point tp_{};
};

}  // namespace base
