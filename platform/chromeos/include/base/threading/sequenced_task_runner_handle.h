/*
 * Static handle that forwards unchanged to SequencedTaskRunner's current-default lookups.
 */
#pragma once

#include <base/task/sequenced_task_runner.h>

namespace base {

class SequencedTaskRunnerHandle {
 public:
  static scoped_refptr<SequencedTaskRunner> Get() {
    return SequencedTaskRunner::GetCurrentDefault();
  }
  static bool IsSet() { return SequencedTaskRunner::HasCurrentDefault(); }
};

}  // namespace base
