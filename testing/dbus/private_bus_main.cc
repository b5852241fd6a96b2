// private-bus: runs a private system-like bus until SIGTERM or SIGINT. Prints its address as the
// first line of standard output once it listens.
//   private-bus [--strict] [--policy FILE]...

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "private_bus.h"

int main(int argc, char** argv) {
  kel::testing::PrivateBus::Options options;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--strict") == 0) {
      options.strict = true;
    } else if (strcmp(argv[i], "--policy") == 0 && i + 1 < argc) {
      options.policy_files.push_back(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--strict] [--policy FILE]...\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto bus = kel::testing::PrivateBus::Start(options);
  if (!bus) {
    fprintf(stderr, "private-bus: cannot start dbus-daemon\n");
    return 1;
  }
  printf("%s\n", bus->address().c_str());
  fflush(stdout);
  int signal_number = 0;
  sigwait(&set, &signal_number);
  return 0;
}
