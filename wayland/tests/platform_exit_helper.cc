// A process that ends with its platform still alive, as Android's composer service does: it
// connects through WAYLAND_SOCKET, waits until the platform is ready, writes "ready" on its
// standard output and returns from main once its standard input closes, while the compositor
// may still be sending events.

#include <unistd.h>

#include "wayland_platform.h"

namespace {

// Never destroyed, and reachable for the leak checker.
peloos::WaylandPlatform* gPlatform = nullptr;

}  // namespace

int main() {
  gPlatform = new peloos::WaylandPlatform();
  if (!gPlatform->IsConnected()) return 2;
  while (!gPlatform->IsReady()) usleep(1000);
  if (write(STDOUT_FILENO, "ready\n", 6) != 6) return 3;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
