// The wall clock as the packet link sees it: request ids and their time-outs are microseconds of
// the system clock, and the sweep that ends a request is posted for when its time-out has passed.
// Tests substitute a clock of their own so that a 60-second time-out takes no time.
#ifndef CAMERAD_UTILS_WALL_CLOCK_H_
#define CAMERAD_UTILS_WALL_CLOCK_H_

#include <base/functional/callback.h>
#include <base/memory/scoped_refptr.h>
#include <base/task/sequenced_task_runner.h>
#include <base/time/time.h>

#include <cstdint>

class WallClock {
 public:
  virtual ~WallClock() = default;

  // Microseconds since the Unix epoch.
  virtual uint64_t NowMicros() = 0;
  // Runs task on runner once delay has passed on this clock.
  virtual void PostDelayedTask(const scoped_refptr<base::SequencedTaskRunner>& runner,
                               base::OnceClosure task, base::TimeDelta delay) = 0;

  // The system clock and the runners' own timers; lives for the whole process.
  static WallClock* System();
};

#endif  // CAMERAD_UTILS_WALL_CLOCK_H_
