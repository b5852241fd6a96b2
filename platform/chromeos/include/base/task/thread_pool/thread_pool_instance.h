#pragma once

// The process-wide thread pool. Created and started once by the program (before any runner is
// asked for), shut down at exit: shutdown skips tasks not yet started, cancels pending delayed
// tasks and waits for the running ones.

#include <memory>
#include <string>

namespace base {

namespace internal {
class PoolCore;
}

class ThreadPoolInstance {
 public:
  struct InitParams {
    int max_num_foreground_threads = 0;  // 0: a default from the number of processors
  };

  static void CreateAndStartWithDefaultParams(const std::string& name);
  static void Create(const std::string& name);
  static ThreadPoolInstance* Get();
  // Replaces (and destroys, after shutting it down) the current instance.
  static void Set(std::unique_ptr<ThreadPoolInstance> instance);

  explicit ThreadPoolInstance(const std::string& name);
  ~ThreadPoolInstance();
  ThreadPoolInstance(const ThreadPoolInstance&) = delete;
  ThreadPoolInstance& operator=(const ThreadPoolInstance&) = delete;

  void Start(const InitParams& params);
  void StartWithDefaultParams() { Start(InitParams()); }
  void Shutdown();
  void JoinForTesting() { Shutdown(); }

  const std::string& name() const { return name_; }
  int thread_count() const { return thread_count_; }
  const std::shared_ptr<internal::PoolCore>& core() const { return core_; }

 private:
  std::string name_;
  int thread_count_ = 0;
  std::shared_ptr<internal::PoolCore> core_;
};

}  // namespace base
