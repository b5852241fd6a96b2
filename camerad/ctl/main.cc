// pelo-cameractl: drives the USB conference cameras through the pelo-camerad service.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "camera_client.h"
#include "commands.h"

namespace {

// Printed unchanged by -h or --help; the exit statuses it lists are cameractl's ExitCode values.
constexpr char kHelp[] = R"(NAME
    pelo-cameractl - control the USB conference cameras managed by pelo-camerad

SYNOPSIS
    pelo-cameractl [--json] [--bus ADDRESS] [--timeout SECONDS] COMMAND [ARGUMENTS]

DESCRIPTION
    Talks to the service ostrel.PeloUsbDeviceService on the system bus. A camera is named by
    its USB bus ADDRESS (1 to 255), as `list` shows it.

COMMANDS
    list                      every camera and tap device: address, type, and name, serial
                              number and firmware version of the cameras that answer
    info ADDR                 name, serial number, firmware version, device id and product
    ptz ADDR [--pan P] [--tilt T] [--zoom Z]
                              shows pan, tilt and zoom, or sets those given (the others stay)
    mode ADDR [preview|auto-framing|gallery|manual]
                              shows the work mode, or switches to one
    hdr ADDR [1|2]            shows the HDR mode, or sets it
    aec ADDR on|off           switches echo cancellation
    sync-time ADDR            sets the camera's clock to this host's
    reset ADDR                resets the device
    update ADDR FILE          installs the firmware image FILE (gzip-compressed or not) and
                              follows the update: a progress bar on a terminal, a line per
                              status otherwise. Ctrl-C asks the camera to skip the update.
    export-log ADDR [-o FILE] fetches the camera's log and prints where it is (or copies it
                              to FILE)
    monitor [--count N]       prints every signal of the service as it arrives, until Ctrl-C
                              (or N signals)

OPTIONS
    --json                    read commands and monitor print JSON (monitor: one object a line)
    --bus ADDRESS             the bus to use (default: $DBUS_SYSTEM_BUS_ADDRESS, else the
                              system bus)
    --timeout SECONDS         how long to wait for an answer (default 30; an update waits at
                              least 60 seconds for each step)
    -h, --help                this text

EXIT STATUS
    0    success
    1    the camera or the operation failed (no usable answer, update failed)
    2    wrong usage
    3    the service is not running
    4    no camera at that address
    5    permission denied by the bus policy (root and members of the service's group may
         call it)
    6    no answer in time
    7    the bus cannot be reached
    130  interrupted (Ctrl-C)
)";

// Options whose value is the next command-line word, whatever that word looks like, so "--pan -5"
// takes -5 as the value.
bool TakesValue(const std::string& arg) {
  return arg == "--bus" || arg == "--timeout" || arg == "--pan" || arg == "--tilt" ||
         arg == "--zoom" || arg == "--count" || arg == "-o";
}

// Options and words may be mixed in any order: the first word that is not an option becomes the
// command, every later one a positional argument. Returns 0 once help is printed, or -1 when a
// command is to run; bad input throws Failure(kUsage).
int Parse(int argc, char** argv, cameractl::Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--json") {
      options->json = true;
      continue;
    }
    if (TakesValue(arg)) {
      if (i + 1 >= argc) throw cameractl::Failure(cameractl::kUsage, arg + " needs a value");
      std::string value = argv[++i];
      if (arg == "--bus") {
        options->bus = value;
      } else if (arg == "--timeout") {
        char* end = nullptr;
        double seconds = std::strtod(value.c_str(), &end);
        // !(seconds > 0) also rejects NaN, and the cap of one day bounds the millisecond count;
        // "2.5" becomes 2500 ms.
        if (value.empty() || *end || !(seconds > 0) || seconds > 86400) {
          throw cameractl::Failure(cameractl::kUsage, "--timeout: seconds, more than 0");
        }
        options->timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
      } else {
        // The key drops the dashes: --pan is stored as "pan", -o as "o".
        options->values[arg[1] == '-' ? arg.substr(2) : arg.substr(1)] = value;
      }
      continue;
    }
    // A dash followed by a digit stays a word, so a negative number can be a positional argument;
    // a lone "-" is a word too.
    if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      throw cameractl::Failure(cameractl::kUsage, "unknown option " + arg);
    }
    if (options->command.empty()) {
      options->command = arg;
    } else {
      options->args.push_back(arg);
    }
  }
  if (options->command.empty()) {
    throw cameractl::Failure(cameractl::kUsage, "no command given (see --help)");
  }
  // -1 tells main that a command is to run rather than that the program is done.
  return -1;
}

}  // namespace

// Each Failure ends the program with its own code, with the short usage line added for kUsage; any
// other standard exception ends it with kFailed.
int main(int argc, char** argv) {
  try {
    cameractl::Options options;
    int done = Parse(argc, argv, &options);
    // A non-negative result means Parse already did all the work, as for --help.
    if (done >= 0) return done;
    return cameractl::RunCommand(options);
  } catch (const cameractl::Failure& failure) {
    std::fprintf(stderr, "pelo-cameractl: %s\n", failure.what());
    if (failure.code() == cameractl::kUsage) {
      std::fprintf(stderr,
                   "usage: pelo-cameractl [--json] [--bus ADDRESS] [--timeout SECONDS] "
                   "COMMAND [ARGUMENTS] (see --help)\n");
    }
    return failure.code();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pelo-cameractl: %s\n", error.what());
    return cameractl::kFailed;
  }
}
