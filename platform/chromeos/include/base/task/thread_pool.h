#pragma once

// Posting to the process-wide pool: one-off tasks and sequenced runners.

#include <base/functional/callback.h>
#include <base/location.h>
#include <base/memory/scoped_refptr.h>
#include <base/task/sequenced_task_runner.h>
#include <base/task/task_traits.h>
#include <base/task/thread_pool/thread_pool_instance.h>
#include <base/time/time.h>

namespace base {

class ThreadPool {
 public:
  static bool PostTask(const Location& from_here, OnceClosure task) {
    return PostTask(from_here, TaskTraits(), std::move(task));
  }
  static bool PostTask(const Location& from_here, const TaskTraits& traits, OnceClosure task) {
    return PostDelayedTask(from_here, traits, std::move(task), TimeDelta());
  }
  static bool PostDelayedTask(const Location& from_here, const TaskTraits& traits, OnceClosure task,
                              TimeDelta delay);
  // Runs task in the pool, then reply in the sequence of the caller.
  static bool PostTaskAndReply(const Location& from_here, const TaskTraits& traits,
                               OnceClosure task, OnceClosure reply);
  static scoped_refptr<SequencedTaskRunner> CreateSequencedTaskRunner(
      const TaskTraits& traits = TaskTraits());
};

}  // namespace base
