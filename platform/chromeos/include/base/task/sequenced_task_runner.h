#pragma once

// A sequence: tasks posted to one runner run one at a time, in posting order (delayed tasks once
// their delay has passed), each possibly on a different thread.

#include <base/functional/callback.h>
#include <base/location.h>
#include <base/memory/scoped_refptr.h>
#include <base/time/time.h>

#include <memory>
#include <utility>

namespace base {

class SequencedTaskRunner : public std::enable_shared_from_this<SequencedTaskRunner> {
 public:
  virtual ~SequencedTaskRunner() = default;

  // False when the task can never run (its pool or loop has shut down); it is destroyed then.
  bool PostTask(const Location& from_here, OnceClosure task) {
    return PostDelayedTask(from_here, std::move(task), TimeDelta());
  }
  virtual bool PostDelayedTask(const Location& from_here, OnceClosure task, TimeDelta delay) = 0;
  bool PostNonNestableTask(const Location& from_here, OnceClosure task) {
    return PostTask(from_here, std::move(task));
  }
  virtual bool RunsTasksInCurrentSequence() const = 0;

  // Deletes the object in this sequence, after the tasks already posted to it.
  template <typename T>
  bool DeleteSoon(const Location& from_here, std::unique_ptr<T> object) {
    return PostTask(from_here,
                    OnceClosure([object = std::move(object)]() mutable { object.reset(); }));
  }

  // The runner of the sequence the calling task runs in. Only valid inside a task (or on a
  // thread with a message loop).
  static scoped_refptr<SequencedTaskRunner> GetCurrentDefault();
  static bool HasCurrentDefault();
};

namespace internal {
// Marks the runner of the task running on this thread, for GetCurrentDefault.
class ScopedCurrentRunner {
 public:
  explicit ScopedCurrentRunner(SequencedTaskRunner* runner);
  ~ScopedCurrentRunner();
  ScopedCurrentRunner(const ScopedCurrentRunner&) = delete;
  ScopedCurrentRunner& operator=(const ScopedCurrentRunner&) = delete;

 private:
  SequencedTaskRunner* previous_;
};
SequencedTaskRunner* CurrentRunner();
}  // namespace internal

// Wraps a callback so that running it posts it to task_runner instead.
template <typename... Args>
OnceCallback<void(Args...)> BindPostTask(scoped_refptr<SequencedTaskRunner> task_runner,
                                         OnceCallback<void(Args...)> callback) {
  return OnceCallback<void(Args...)>(
      [task_runner = std::move(task_runner), callback = std::move(callback)](Args... args) mutable {
        task_runner->PostTask(Location(), OnceClosure([callback = std::move(callback),
                                                       ... args = std::move(args)]() mutable {
                                std::move(callback).Run(std::move(args)...);
                              }));
      });
}

}  // namespace base
