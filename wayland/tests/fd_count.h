#pragma once

#include <dirent.h>

namespace peloos::testing {

// Open descriptors of this process.
inline int CountOpenFds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

}  // namespace peloos::testing
