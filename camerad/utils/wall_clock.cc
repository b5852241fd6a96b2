#include "utils/wall_clock.h"

#include <base/location.h>

#include <chrono>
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

}  // namespace

WallClock* WallClock::System() {
  static SystemWallClock* clock = new SystemWallClock();
  return clock;
}
