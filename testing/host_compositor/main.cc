// kel-host-compositor: the reference host compositor as a program, listening on a named socket.
//   kel-host-compositor [--socket PATH] [--width W] [--height H] [--scale S] [--vsync-us N]
//                       [--screenshot PATH] [--verbose] [--release immediate|fenced]
//                       [--release-fence-delay-ms N]
// Runs until SIGINT or SIGTERM; --verbose prints every request received. SIGUSR1 renders the
// output to the screenshot PNG (default "kel-host-compositor.png") and reports it on stderr.
// --release chooses how buffer release objects (explicit synchronization) are told: immediately
// (the default) or with a fence that signals N ms later (default 0); the counts are printed on
// stderr at the stop.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host_compositor.h"

int main(int argc, char** argv) {
  std::string socket_path = "/var/run/chrome/wayland-0";
  kel::testing::HostCompositorOptions options;
  bool verbose = false;
  std::string screenshot = "kel-host-compositor.png";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--socket" && (v = next())) {
      socket_path = v;
    } else if (arg == "--width" && (v = next())) {
      options.display_width = atoi(v);
    } else if (arg == "--height" && (v = next())) {
      options.display_height = atoi(v);
    } else if (arg == "--scale" && (v = next())) {
      options.display_scale = atof(v);
    } else if (arg == "--vsync-us" && (v = next())) {
      options.vsync_period = std::chrono::microseconds(atoll(v));
    } else if (arg == "--screenshot" && (v = next())) {
      screenshot = v;
    } else if (arg == "--release" && (v = next()) &&
               (strcmp(v, "immediate") == 0 || strcmp(v, "fenced") == 0)) {
      options.explicit_release = strcmp(v, "fenced") == 0
                                     ? kel::testing::ExplicitRelease::kFenced
                                     : kel::testing::ExplicitRelease::kImmediate;
    } else if (arg == "--release-fence-delay-ms" && (v = next())) {
      options.release_fence_delay = std::chrono::milliseconds(atoi(v));
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      fprintf(stderr,
              "usage: %s [--socket PATH] [--width W] [--height H] [--scale S] [--vsync-us N] "
              "[--screenshot PATH] [--verbose] [--release immediate|fenced] "
              "[--release-fence-delay-ms N]\n",
              argv[0]);
      return 2;
    }
  }

  // The signals are taken synchronously below, so block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string dir = socket_path.substr(0, socket_path.rfind('/'));
  if (!dir.empty()) mkdir(dir.c_str(), 0755);

  kel::testing::HostCompositor compositor(options);
  if (!compositor.ListenOn(socket_path)) {
    fprintf(stderr, "kel-host-compositor: cannot listen on %s: %s\n", socket_path.c_str(),
            strerror(errno));
    return 1;
  }
  fprintf(stderr, "kel-host-compositor: listening on %s\n", socket_path.c_str());

  std::thread printer;
  std::atomic<bool> done{false};
  if (verbose) {
    printer = std::thread([&] {
      size_t printed = 0;
      auto print = [&] {
        for (const auto& r : compositor.RequestsAfter(printed)) {
          printf("[client %d] %s\n", r.client, r.ToString().c_str());
          printed = r.seq;
        }
        fflush(stdout);
      };
      while (!done) {
        if (compositor.WaitForAfter(
                printed, [](const kel::testing::Request&) { return true; },
                std::chrono::milliseconds(200))) {
          print();
        }
      }
      print();  // what came in before the stop
    });
  }

  int sig = 0;
  while (sigwait(&signals, &sig) == 0 && sig == SIGUSR1) {
    if (compositor.RenderPng(screenshot)) {
      fprintf(stderr, "kel-host-compositor: wrote %s (%dx%d)\n", screenshot.c_str(),
              options.display_width, options.display_height);
    } else {
      fprintf(stderr, "kel-host-compositor: cannot write %s\n", screenshot.c_str());
    }
  }
  done = true;
  if (printer.joinable()) printer.join();
  const kel::testing::HostCompositor::ReleaseStats releases = compositor.GetReleaseStats();
  fprintf(stderr,
          "kel-host-compositor: explicit releases: %llu immediate, %llu fenced (%llu fences "
          "signalled), %llu buffers drawn into while held\n",
          static_cast<unsigned long long>(releases.immediate),
          static_cast<unsigned long long>(releases.fenced),
          static_cast<unsigned long long>(releases.fences_signalled),
          static_cast<unsigned long long>(releases.written_while_held));
  fprintf(stderr, "kel-host-compositor: stopping\n");
  return 0;
}
