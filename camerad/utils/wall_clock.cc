/*
 * Provides the process-wide WallClock. Normally this is the system clock, and delays go straight
 * to the task runner. If a test sets the time-scale variable to a whole number from 2 to 1000, it
 * is instead a clock that runs that many times faster from the moment it is made, and each delay
 * is divided by the same factor. The choice is made once, on the first call to System(), and that
 * object is kept for the rest of the process.
 */
#include "utils/wall_clock.h"

#include <base/location.h>
#include <base/logging.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

class SystemWallClock final : public WallClock {
 public:
  uint64_t NowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void PostDelayedTask(const scoped_refptr<base::SequencedTaskRunner>& runner,
                       base::OnceClosure task, base::TimeDelta delay) override {
    runner->PostDelayedTask(FROM_HERE, std::move(task), delay);
  }
};

// The system clock running `scale` times faster from the moment it is made, with delays shortened
// to match: lets tests see the requests' time-outs (5 and 60 seconds) come in a fraction of that.
class ScaledWallClock final : public WallClock {
 public:
  // The epoch offset is read once from the system clock. After that, elapsed time comes from the
  // steady clock, so a later jump of the system clock does not move this clock.
  explicit ScaledWallClock(int scale)
      : scale_(scale),
        origin_micros_(SystemWallClock().NowMicros()),
        origin_steady_(std::chrono::steady_clock::now()) {}

  uint64_t NowMicros() override {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - origin_steady_);
    // With scale 10 and 2 s of steady time elapsed, this adds 20,000,000 µs to the origin.
    return origin_micros_ + static_cast<uint64_t>(elapsed.count()) * scale_;
  }

  void PostDelayedTask(const scoped_refptr<base::SequencedTaskRunner>& runner,
                       base::OnceClosure task, base::TimeDelta delay) override {
    // A 60 s time-out with scale 10 becomes 6 s. The integer division drops any remainder below
    // one microsecond.
    runner->PostDelayedTask(FROM_HERE, std::move(task),
                            base::Microseconds(delay.InMicroseconds() / scale_));
  }

 private:
  const int scale_;
  const uint64_t origin_micros_;
  const std::chrono::steady_clock::time_point origin_steady_;
};

// A test-only setting, never on by default.
constexpr char kTimeScaleVariable[] = "PELO_CAMERAD_TEST_TIME_SCALE";

WallClock* MakeSystemClock() {
  const char* value = std::getenv(kTimeScaleVariable);
  if (value && *value) {
    char* end = nullptr;
    long scale = std::strtol(value, &end, 10);
    // end must reach the terminator, so "10x" or "" after digits is rejected. A scale of 1 would
    // be the plain clock, so it is refused as well.
    if (*end == '\0' && scale >= 2 && scale <= 1000) {
      LOG(WARNING) << kTimeScaleVariable << "=" << scale
                   << ": the cameras' request clock runs that many times faster (tests only)";
      return new ScaledWallClock(static_cast<int>(scale));
    }
    LOG(WARNING) << "Ignoring " << kTimeScaleVariable << "=" << value << " (not 2 to 1000)";
  }
  return new SystemWallClock();
}

}  // namespace

WallClock* WallClock::System() {
  // The function-local static is initialised once, even with concurrent callers. The environment
  // is read only on that first call.
  static WallClock* clock = MakeSystemClock();
  return clock;
}
