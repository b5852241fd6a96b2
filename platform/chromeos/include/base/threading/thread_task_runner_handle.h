/*
 * Static handle that forwards unchanged to SingleThreadTaskRunner's current-default lookups.
 */
#pragma once

#include <base/task/single_thread_task_runner.h>

namespace base {

class ThreadTaskRunnerHandle {
 public:
  static scoped_refptr<SingleThreadTaskRunner> Get() {
    return SingleThreadTaskRunner::GetCurrentDefault();
  }
  static bool IsSet() { return SingleThreadTaskRunner::HasCurrentDefault(); }
};

}  // namespace base
