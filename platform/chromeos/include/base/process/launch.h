#pragma once

// Starts a program directly (no shell) with posix_spawn.

#include <base/process/process.h>

#include <string>
#include <vector>

namespace base {

struct LaunchOptions {
  // Extra environment entries ("NAME=value") on top of the parent's.
  std::vector<std::string> environment;
};

// argv[0] is the program path. An invalid Process when it cannot be started.
Process LaunchProcess(const std::vector<std::string>& argv,
                      const LaunchOptions& options = LaunchOptions());

// Runs argv and collects its standard output. False when it cannot be started or exits non-zero.
bool GetAppOutput(const std::vector<std::string>& argv, std::string* output);

}  // namespace base
