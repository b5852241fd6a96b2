#pragma once

// A launched child process; WaitForExit reaps it.

#include <sys/types.h>

namespace base {

class TimeDelta;

class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  // A child never waited for is reaped here, so none is left as a zombie.
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool IsValid() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The exit status, or 128 + the signal number when the child was killed by a signal.
  bool WaitForExit(int* exit_code);
  bool Terminate(int signal = 15);

 private:
  pid_t pid_ = -1;
};

}  // namespace base
