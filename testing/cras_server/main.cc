// The reference CRAS server as a program, for end-to-end runs and the demo.
//   cras_server [--socket-dir DIR] [--playback-dir DIR] [--capture-wav FILE]
//               [--tone HZ] [--amplitude A] [-v]
// Runs until SIGINT or SIGTERM.

#include <cras_client.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cras_server.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: cras_server [--socket-dir DIR] [--playback-dir DIR] [--capture-wav FILE]\n"
          "                   [--tone HZ] [--amplitude A] [-v]\n");
}

}  // namespace

int main(int argc, char** argv) {
  cras_server::ServerOptions options;
  const char* env_dir = getenv(CRAS_SOCKET_DIR_ENV);
  options.socket_dir = env_dir != nullptr && *env_dir ? env_dir : CRAS_SOCKET_FILE_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (arg == "--socket-dir") {
      options.socket_dir = value();
    } else if (arg == "--playback-dir") {
      options.playback_dir = value();
    } else if (arg == "--capture-wav") {
      options.capture_wav = value();
    } else if (arg == "--tone") {
      options.tone_hz = atof(value());
    } else if (arg == "--amplitude") {
      options.tone_amplitude = atof(value());
    } else if (arg == "-v") {
      options.verbose = true;
    } else {
      Usage();
      return 2;
    }
  }
  // Block the stop signals before the serving thread starts so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string error;
  auto server = cras_server::CrasServer::Start(options, &error);
  if (!server) {
    fprintf(stderr, "cras_server: %s\n", error.c_str());
    return 1;
  }
  fprintf(stderr, "cras_server: serving in %s\n", options.socket_dir.c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  for (const cras_server::StreamInfo& s : server->Streams()) {
    fprintf(stderr,
            "cras_server: stream %u (%s): %llu frames, %llu under-runs, %llu over-runs%s%s\n",
            s.number, s.direction == CRAS_STREAM_OUTPUT ? "playback" : "capture",
            static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.underruns),
            static_cast<unsigned long long>(s.overruns), s.wav_path.empty() ? "" : ", ",
            s.wav_path.c_str());
  }
  server.reset();
  return 0;
}
