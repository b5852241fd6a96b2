#pragma once

// Runs the calling thread's message loop until Quit (which may be called from any thread, or
// before Run, in which case Run returns at once).

#include <base/functional/callback.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace base {

class SingleThreadTaskExecutor;

class RunLoop {
 public:
  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  void Run();
  // Runs until nothing is ready to run.
  void RunUntilIdle();
  void Quit();
  RepeatingClosure QuitClosure();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
