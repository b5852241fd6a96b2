// pelo-camerad: the USB conference cameras on the system bus as "ostrel.PeloUsbDeviceService".

#include <base/logging.h>
#include <base/task/thread_pool.h>
#include <getopt.h>

#include "pelo_usb_device_service.h"
#include "utils/log_utils.h"

namespace {

void PrintUsage(const char* program) {
  LOG(INFO) << "Usage: " << program << " [options]";
  LOG(INFO) << "===========================================================================";
  LOG(INFO) << " -h  --help                Display this usage information.";
  LOG(INFO) << " -v  --verbose             Verbose debug messages to default stdout.";
}

}  // namespace

int main(int argc, char** argv) {
  static const struct option kLongOptions[] = {
      {.name = "help", .has_arg = no_argument, .flag = nullptr, .val = 'h'},
      {.name = "verbose", .has_arg = no_argument, .flag = nullptr, .val = 'v'},
      {.name = nullptr, .has_arg = 0, .flag = nullptr, .val = 0},
  };
  bool verbose = false;
  for (;;) {
    int option = getopt_long(argc, argv, "hv::", kLongOptions, nullptr);
    if (option == 'v') {
      verbose = true;
      continue;
    }
    if (option == -1) break;
    if (option == 'h') {
      PrintUsage(argv[0]);
      return 0;
    }
    // Unknown option: do not start, touch neither the bus nor the log directory.
    PrintUsage(argv[0]);
    return 1;
  }

  LOG(INFO) << "Pelo AI camera service start";
  if (!verbose) InitLogging(false, true, "pelo-camerad");

  base::ThreadPoolInstance::CreateAndStartWithDefaultParams("camera_service_thread_pool");
  int exit_code;
  {
    PeloUsbDeviceService service;
    exit_code = service.Run();
  }
  base::ThreadPoolInstance::Set(nullptr);
  // A daemon that could not come up must not report success.
  return exit_code;
}
