// The camera simulator as a program: emulated USB devices, a daemon started on top of them and
// a control socket through which tests and the demo plug, unplug and script the devices.
//
//   camera_sim --socket PATH [--device MODEL[@ADDRESS]]... [-- PROGRAM ARGS...]
//   camera_sim --socket PATH --send COMMAND     (a client: prints the reply; fails unless "ok")
//
// PROGRAM (the camera daemon) runs with the umockdev preload library and the testbed in its
// environment, so its real libusb sees the emulated devices. The commands on the socket are
// listed in control_commands.h; "pid" gives the first instance of PROGRAM, "spawn" starts one
// more (a second daemon, or the next one after the first has ended) and "status PID" tells
// whether an instance runs or how it ended. Instances get SIGTERM if the simulator dies.
// KEL_IDLE_REAP_HOLD_US and KEL_BUSY_REAP_HOLD_US change how long idle reaps are held.
// The program ends on "quit", SIGTERM or SIGINT: it stops every instance with SIGTERM, waits for
// them and exits with the first instance's status (0 if it exited with 0).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "control_commands.h"

namespace {

using camera_sim::DeviceModel;
using camera_sim::Simulator;

constexpr char kPreload[] = "libumockdev-preload.so.0";

struct Options {
  std::string socket_path;
  std::string send;
  bool is_client = false;
  std::vector<std::string> devices;
  std::vector<std::string> program;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      options->socket_path = argv[++i];
    } else if (arg == "--send" && i + 1 < argc) {
      options->send = argv[++i];
      options->is_client = true;
    } else if (arg == "--device" && i + 1 < argc) {
      options->devices.push_back(argv[++i]);
    } else if (arg == "--") {
      for (++i; i < argc; ++i) options->program.push_back(argv[i]);
    } else {
      return false;
    }
  }
  return !options->socket_path.empty();
}

// KEL_IDLE_REAP_HOLD_US and KEL_BUSY_REAP_HOLD_US set how long an idle reap is held (see
// Simulator::Options), for measurements of what the hold costs.
Simulator::Options SimulatorOptions() {
  Simulator::Options options;
  if (const char* us = std::getenv("KEL_IDLE_REAP_HOLD_US")) {
    options.idle_reap_hold = std::chrono::microseconds(std::atoi(us));
  }
  if (const char* us = std::getenv("KEL_BUSY_REAP_HOLD_US")) {
    options.busy_reap_hold = std::chrono::microseconds(std::atoi(us));
  }
  return options;
}

class Program {
 public:
  explicit Program(Options options)
      : options_(std::move(options)),
        commands_(&sim_, camera_sim::ControlCommands::Program{
                             .pid = [this] { return Running(first_) ? first_ : 0; },
                             .spawn = [this] { return StartProgram(); },
                             .status = [this](pid_t pid) { return Status(pid); },
                             .quit = [this] { quit_ = true; },
                         }) {}

  int Run() {
    for (const std::string& spec : options_.devices) {
      size_t at = spec.find('@');
      std::string command = "plug " + spec.substr(0, at);
      if (at != std::string::npos) command += " " + spec.substr(at + 1);
      std::string reply = commands_.Execute(command);
      if (reply.rfind("ok", 0) != 0) {
        std::fprintf(stderr, "camera_sim: --device %s: %s\n", spec.c_str(), reply.c_str());
        return 2;
      }
    }
    if (!Listen()) return 2;
    if (!options_.program.empty()) {
      first_ = StartProgram();
      if (first_ <= 0) return 2;
    }
    Serve();
    return Stop();
  }

 private:
  bool Listen() {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options_.socket_path.size() >= sizeof(address.sun_path)) return false;
    std::strcpy(address.sun_path, options_.socket_path.c_str());
    unlink(options_.socket_path.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 8) != 0) {
      std::perror("camera_sim: control socket");
      return false;
    }
    return true;
  }

  // Starts one instance of the program; its pid, or -1.
  pid_t StartProgram() {
    if (options_.program.empty()) return -1;
    std::string preload = kPreload;
    if (const char* existing = std::getenv("LD_PRELOAD")) preload += std::string(":") + existing;
    std::string asan = "verify_asan_link_order=0";
    if (const char* existing = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + existing;
    // Everything the child needs is prepared before the fork: other threads of this process may
    // hold the allocator's locks at that moment.
    std::vector<std::string> env = {"LD_PRELOAD=" + preload, "UMOCKDEV_DIR=" + sim_.root_dir(),
                                    "ASAN_OPTIONS=" + asan};
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("UMOCKDEV_DIR=", 0) == 0 ||
          entry.rfind("ASAN_OPTIONS=", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : options_.program) argv.push_back(arg.data());
    argv.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      // A simulator that dies (even by SIGKILL) takes its daemons with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    children_[child] = -1;
    return child;
  }

  bool Running(pid_t pid) const {
    auto it = children_.find(pid);
    return it != children_.end() && it->second == -1;
  }

  std::string Status(pid_t pid) {
    ReapChildren(WNOHANG);
    auto it = children_.find(pid);
    if (it == children_.end()) return "";
    int status = it->second;
    if (status == -1) return "running";
    if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
    return "killed " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  void ReapChildren(int flags) {
    for (auto& [pid, status] : children_) {
      if (status != -1) continue;
      int got = 0;
      if (waitpid(pid, &got, flags) == pid) status = got;
    }
  }

  void Serve() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGCHLD);
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    std::map<int, std::string> clients;  // descriptor -> unfinished input
    while (!quit_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      for (const auto& [fd, buffer] : clients) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
          if (info.ssi_signo == SIGCHLD) {
            ReapChildren(WNOHANG);
          } else {
            quit_ = true;
          }
        }
      }
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients[fd];
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        int fd = fds[i].fd;
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) {
          close(fd);
          clients.erase(fd);
          continue;
        }
        std::string& buffer = clients[fd];
        buffer.append(chunk, n);
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
          std::string reply = commands_.Execute(buffer.substr(0, end)) + "\n";
          buffer.erase(0, end + 1);
          if (write(fd, reply.data(), reply.size()) < 0) break;
        }
      }
    }
    for (const auto& [fd, buffer] : clients) close(fd);
    close(signal_fd);
  }

  int Stop() {
    for (const auto& [pid, status] : children_) {
      if (status == -1) kill(pid, SIGTERM);
    }
    ReapChildren(0);
    close(listener_);
    unlink(options_.socket_path.c_str());
    if (options_.program.empty()) return 0;
    int status = children_[first_];
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  Options options_;
  Simulator sim_{SimulatorOptions()};
  camera_sim::ControlCommands commands_;
  int listener_ = -1;
  pid_t first_ = -1;
  std::map<pid_t, int> children_;  // pid -> wait status, -1 while running
  bool quit_ = false;
};

}  // namespace

// One command to a running simulator, for scripts.
int Send(const Options& options) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, options.socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("camera_sim: connect");
    return 2;
  }
  std::string line = options.send + "\n";
  std::string reply;
  char c;
  if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
  }
  close(fd);
  std::printf("%s\n", reply.c_str());
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  {
    Options options;
    if (ParseOptions(argc, argv, &options) && options.is_client) return Send(options);
  }
  // The testbed's hot-plug sender resolves sysfs paths through the preload library, so this
  // program runs under it too; it restarts itself that way when started plainly. (Asking
  // umockdev whether it is in a mock environment before a testbed exists would make the testbed
  // think it is not, and send no arrivals.)
  const char* preloaded = std::getenv("LD_PRELOAD");
  if ((!preloaded || !std::strstr(preloaded, "libumockdev-preload")) &&
      !std::getenv("CAMERA_SIM_REEXEC")) {
    std::string preload = kPreload;
    if (const char* existing = std::getenv("LD_PRELOAD")) preload += std::string(":") + existing;
    std::string asan = "verify_asan_link_order=0";
    if (const char* existing = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("CAMERA_SIM_REEXEC", "1", 1);
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
      self[length] = '\0';
      execv(self, argv);
    }
    std::perror("camera_sim: restart under the umockdev preload library");
    return 2;
  }
  unsetenv("CAMERA_SIM_REEXEC");
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --socket PATH [--device MODEL[@ADDRESS]]... [-- PROGRAM ARGS...]\n",
                 argv[0]);
    return 2;
  }
  // Signals are taken through a descriptor; the daemon gets them back unblocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return Program(std::move(options)).Run();
}
