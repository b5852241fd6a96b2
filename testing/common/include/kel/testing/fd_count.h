#pragma once

#include <dirent.h>

namespace kel::testing {

// Open descriptors of this process: tests compare it before and after to catch leaks.
inline int CountOpenFds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

}  // namespace kel::testing
