#pragma once

#include <base/task/sequenced_task_runner.h>

namespace base {

// A sequence bound to one thread (a message loop's).
class SingleThreadTaskRunner : public SequencedTaskRunner {
 public:
  bool BelongsToCurrentThread() const { return RunsTasksInCurrentSequence(); }
  static scoped_refptr<SingleThreadTaskRunner> GetCurrentDefault();
  static bool HasCurrentDefault();
};

}  // namespace base
