// Waiting for the end of a process that need not be a child of the test (a daemon started by a
// simulator, for instance).
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kel::testing {

// True once process `pid` has ended (or never existed), false when the time-out passes first.
inline bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd p = {.fd = pidfd, .events = POLLIN, .revents = 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  close(pidfd);
  return ready == 1;
}

}  // namespace kel::testing
