// Shared by the tests that drive the USB layer against emulated devices: a wall clock moved by
// hand, a way to let a runner's queue run out, and a recorder of request responses.
#ifndef CAMERAD_TESTS_USB_TEST_SUPPORT_H_
#define CAMERAD_TESTS_USB_TEST_SUPPORT_H_

#include <base/location.h>
#include <base/task/sequenced_task_runner.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/events_pool.h"
#include "utils/wall_clock.h"

namespace camerad_testing {

// Stands still until Advance moves it; delayed tasks are posted to their runner once their time
// has come.
class ManualClock : public WallClock {
 public:
  static constexpr uint64_t kStart = 1'700'000'000'000'000;  // microseconds, late 2023

  uint64_t NowMicros() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  void PostDelayedTask(const scoped_refptr<base::SequencedTaskRunner>& runner,
                       base::OnceClosure task, base::TimeDelta delay) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back({now_ + delay.InMicroseconds(), runner, std::move(task)});
  }

  void Advance(base::TimeDelta delta) {
    std::vector<Task> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += delta.InMicroseconds();
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->deadline <= now_) {
          due.push_back(std::move(*it));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Task& task : due) task.runner->PostTask(FROM_HERE, std::move(task.task));
  }

  // Deadlines of the tasks still waiting, in microseconds after kStart.
  std::vector<int64_t> Deadlines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> deadlines;
    for (const Task& task : tasks_)
      deadlines.push_back(static_cast<int64_t>(task.deadline - kStart));
    return deadlines;
  }

 private:
  struct Task {
    uint64_t deadline;
    scoped_refptr<base::SequencedTaskRunner> runner;
    base::OnceClosure task;
  };

  std::mutex mutex_;
  uint64_t now_ = kStart;
  std::vector<Task> tasks_;
};

// Runs a task on runner and waits for it: everything posted there before has run. `posted` runs
// once the task is queued (to wake a runner that blocks, such as the USB event loop's).
inline bool DrainRunner(const scoped_refptr<base::SequencedTaskRunner>& runner,
                        const std::function<void()>& posted = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  if (!runner->PostTask(FROM_HERE, base::OnceClosure([&] {
                          std::lock_guard<std::mutex> lock(mutex);
                          done = true;
                          cv.notify_all();
                        }))) {
    return false;
  }
  if (posted) posted();
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, timeout, [&] { return done; });
}

// Records what each request's callback received, and whether a callback was released unrun.
class Responses {
 public:
  struct Entry {
    int calls = 0;
    std::string payload;
    bool released = false;  // destroyed (run or not)
  };

  EventsPool::ResponseCallback Callback(int index) {
    struct Guard {
      Responses* owner;
      int index;
      ~Guard() { owner->Released(index); }
    };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (static_cast<int>(entries_.size()) <= index) entries_.resize(index + 1);
    }
    auto guard = std::make_shared<Guard>(Guard{this, index});
    return EventsPool::ResponseCallback([this, index, guard](const std::string& payload) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_[index].calls++;
      entries_[index].payload = payload;
      changed_.notify_all();
    });
  }

  // Waits until `count` callbacks have run (in total).
  bool WaitForCalls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return TotalCallsLocked() >= count; });
  }

  Entry Get(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < static_cast<int>(entries_.size()) ? entries_[index] : Entry();
  }

  int TotalCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return TotalCallsLocked();
  }

 private:
  void Released(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[index].released = true;
    changed_.notify_all();
  }

  int TotalCallsLocked() const {
    int total = 0;
    for (const Entry& entry : entries_) total += entry.calls;
    return total;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

}  // namespace camerad_testing

#endif  // CAMERAD_TESTS_USB_TEST_SUPPORT_H_
