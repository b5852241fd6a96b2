#pragma once

// For tests: a process thread pool plus a message loop on the test's thread. Shuts both down in
// order when it goes out of scope.

#include <base/run_loop.h>
#include <base/task/single_thread_task_executor.h>
#include <base/task/thread_pool.h>

#include <memory>
#include <string>

namespace base::test {

class TaskEnvironment {
 public:
  explicit TaskEnvironment(const std::string& pool_name = "test_thread_pool");
  ~TaskEnvironment();
  TaskEnvironment(const TaskEnvironment&) = delete;
  TaskEnvironment& operator=(const TaskEnvironment&) = delete;

  scoped_refptr<SingleThreadTaskRunner> GetMainThreadTaskRunner() {
    return executor_->task_runner();
  }
  void RunUntilIdle();

 private:
  std::unique_ptr<SingleThreadTaskExecutor> executor_;
};

}  // namespace base::test
