// fake-power-manager: the power manager stand-in as a program, on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS, until SIGTERM or SIGINT. Drive it with, for instance:
//   busctl --address=$DBUS_SYSTEM_BUS_ADDRESS call org.chromium.PowerManager
//       /org/chromium/PowerManager kel.testing.FakePowerManager SetHdmiVolume i 30

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "fake_power_manager.h"

int main(int argc, char** argv) {
  int volume = argc > 1 ? atoi(argv[1]) : 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fake = kel::testing::FakePowerManager::Start(volume);
  if (!fake) {
    fprintf(stderr, "fake-power-manager: cannot start on the system bus\n");
    return 1;
  }
  printf("fake-power-manager: serving org.chromium.PowerManager (volume %d)\n", volume);
  fflush(stdout);
  int signal_number = 0;
  sigwait(&set, &signal_number);
  return 0;
}
