#pragma once

// A daemon's life on the main thread: OnInit, then the message loop until Quit or SIGTERM /
// SIGINT, then OnShutdown. Run returns the exit code.

#include <base/run_loop.h>
#include <base/task/single_thread_task_executor.h>

#include <memory>

namespace brillo {

class Daemon {
 public:
  Daemon();
  virtual ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  virtual int Run();
  // Both may be called from any thread.
  void Quit();
  void QuitWithExitCode(int exit_code);

 protected:
  // Sets up the SIGTERM / SIGINT handling; returns EX_OK.
  virtual int OnInit();
  virtual int OnEventLoopStarted();
  virtual void OnShutdown(int* exit_code);

  base::SingleThreadTaskExecutor* executor() { return executor_.get(); }

 private:
  class SignalHandler;

  std::unique_ptr<base::SingleThreadTaskExecutor> executor_;
  std::unique_ptr<SignalHandler> signal_handler_;
  std::unique_ptr<base::RunLoop> run_loop_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quit_requested_{false};
};

}  // namespace brillo
