// pelo-cameractl's subcommands. Each returns the exit code or throws Failure.
#ifndef CAMERAD_CTL_COMMANDS_H_
#define CAMERAD_CTL_COMMANDS_H_

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "camera_client.h"

namespace cameractl {

struct Options {
  bool json = false;
  std::string bus;
  std::chrono::milliseconds timeout{30000};
  std::string command;
  std::vector<std::string> args;              // positional arguments after the command
  std::map<std::string, std::string> values;  // --pan, --tilt, --zoom, -o, --count
};

// Runs options.command; throws Failure(kUsage) for arguments it cannot use.
int RunCommand(const Options& options);

}  // namespace cameractl

#endif  // CAMERAD_CTL_COMMANDS_H_
