#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace kel::testing {

// Threads of this process, as listed in /proc/self/task.
inline int CountThreads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// A thread that has just been joined can still be listed for a moment: the kernel wakes the
// joiner before it removes the thread. Comparisons therefore wait for the expected count: this
// returns the count once it equals `expected`, or whatever it is when `timeout` has passed.
inline int ThreadCountOnceSettled(int expected,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int n = CountThreads();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = CountThreads();
  }
  return n;
}

// A baseline to compare against: the count once it has held still for `quiet`, so that a thread
// ended just before is not counted.
inline int SteadyThreadCount(std::chrono::milliseconds quiet = std::chrono::milliseconds(20)) {
  int n = CountThreads();
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(quiet);
    const int again = CountThreads();
    if (again == n) break;
    n = again;
  }
  return n;
}

}  // namespace kel::testing
