#pragma once

// A message loop for the calling thread: tasks posted to its runner (from any thread) run on
// that thread while a RunLoop runs. The loop is an Asio io_context; other event sources (a bus
// descriptor, signals) may be attached to it through io_context().

#include <base/task/single_thread_task_runner.h>

#include <memory>

namespace asio {
class io_context;
}

namespace base {

class RunLoop;

class TaskObserver {
 public:
  virtual ~TaskObserver() = default;
  virtual void DidProcessTask() = 0;
};

class SingleThreadTaskExecutor {
 public:
  SingleThreadTaskExecutor();
  ~SingleThreadTaskExecutor();
  SingleThreadTaskExecutor(const SingleThreadTaskExecutor&) = delete;
  SingleThreadTaskExecutor& operator=(const SingleThreadTaskExecutor&) = delete;

  const scoped_refptr<SingleThreadTaskRunner>& task_runner() const;
  asio::io_context& io_context();
  // Observers run after each posted task (used to flush work a task left pending).
  void AddTaskObserver(TaskObserver* observer);
  void RemoveTaskObserver(TaskObserver* observer);

  // The executor of the calling thread, or null.
  static SingleThreadTaskExecutor* Current();

  class Impl;

 private:
  friend class RunLoop;
  std::shared_ptr<Impl> impl_;
  scoped_refptr<SingleThreadTaskRunner> runner_;
  SingleThreadTaskExecutor* previous_;
};

}  // namespace base
