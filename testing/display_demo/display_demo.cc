// kel-display-demo: a small desktop of three Android tasks on a host compositor: their windows
// asked for through wayland.kel's display service, their layers shown through the windows' layer
// processors: RGB and YUV graphic buffers cropped and scaled, solid colours with alpha, each
// overlay layer cycling through three buffers at 60 frames a second.
//   kel-display-demo --socket PATH [--frames N]
// Connects to the compositor at PATH (handed to the platform as WAYLAND_SOCKET, the client
// library's own hand-over), shows N frames
// (default 120), prints "kel-display-demo: N frames shown", then keeps its windows until SIGINT
// or SIGTERM.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sync/sync.h>
#include <vendor/kel/display/1.0/IKelDisplay.h>

#include "demo_tasks.h"
#include "wayland_platform.h"

namespace {

int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  int frames = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--frames" && i + 1 < argc) {
      frames = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s --socket PATH [--frames N]\n", argv[0]);
      return 2;
    }
  }
  const int fd = socket_path.empty() ? -1 : Connect(socket_path);
  if (fd < 0) {
    fprintf(stderr, "kel-display-demo: cannot connect to %s\n", socket_path.c_str());
    return 1;
  }
  setenv("WAYLAND_SOCKET", std::to_string(fd).c_str(), 1);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto platform = std::make_unique<peloos::WaylandPlatform>();
  if (!platform->IsConnected()) {
    fprintf(stderr, "kel-display-demo: the platform could not connect\n");
    return 1;
  }
  // Android's window manager asks for the three tasks' windows through the display service.
  auto display = vendor::kel::display::V1_0::IKelDisplay::getService("default");
  if (!display) {
    fprintf(stderr, "kel-display-demo: no display service\n");
    return 1;
  }
  while (!platform->IsReady()) usleep(1000);  // as the composer module waits
  const std::optional<peloos::DisplayInfo> info =
      peloos::WaylandPlatform::GetGlobals()->GetDisplayInfo();
  std::map<int, peloos::graphics::Rect> bounds;
  for (const kel::demo::DemoTask& t : kel::demo::DemoTasks(info->width, info->height)) {
    display->updateWindowState(t.id, 0, t.name, t.name, t.bounds.left, t.bounds.top, t.bounds.right,
                               t.bounds.bottom, false, 1);
    bounds[t.id] = t.bounds;
  }
  display->updateWindowStateDone();

  kel::demo::DemoLayers layers;
  if (!layers.Init()) {
    fprintf(stderr, "kel-display-demo: cannot make the graphic buffers\n");
    return 1;
  }
  // With software sync, a frame's buffers come back in the frame that cycles to them again:
  // Android waits on their release fences before it hands them in again.
  std::map<int, std::vector<int>> fences;  // by frame
  int handed = 0, waited = 0, signalled = 0;
  for (int n = 0; n < frames; ++n) {
    if (auto old = fences.find(n - kel::demo::kBufferVariants); old != fences.end()) {
      for (int fence : old->second) {
        ++waited;
        signalled += sync_wait(fence, 1000) == 0;
        close(fence);
      }
      fences.erase(old);
    }
    kel::demo::ShowFrame(*platform, layers, bounds, n, &fences[n]);
    handed += static_cast<int>(fences[n].size());
    std::this_thread::sleep_for(std::chrono::microseconds(16667));  // 60 frames a second
  }
  for (auto& [frame, list] : fences) {
    for (int fence : list) close(fence);
  }
  printf("kel-display-demo: %d frames shown in 3 windows\n", frames);
  printf(
      "kel-display-demo: %d release fences handed out; %d waited on before their buffers "
      "were shown again, %d of them signalled\n",
      handed, waited, signalled);
  fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  display->updateWindowStateDone();  // an empty batch: the windows go
  display.clear();
  platform.reset();
  return 0;
}
