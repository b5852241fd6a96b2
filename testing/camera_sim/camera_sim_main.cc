// The camera simulator as a program: emulated USB devices, a daemon started on top of them and
// a control socket through which tests and the demo plug, unplug and script the devices.
//
//   camera_sim --socket PATH [--device MODEL[@ADDRESS]]... [-- PROGRAM ARGS...]
//   camera_sim --socket PATH --send COMMAND     (a client: prints the reply; fails unless "ok")
//
// PROGRAM (the camera daemon) runs with the umockdev preload library and the testbed in its
// environment, so its real libusb sees the emulated devices. One command per line on the
// socket, one reply line each ("ok ..." or "error ..."):
//   plug MODEL [ADDRESS [SERIAL]]   models: camera tap unknown-product other-interface
//                                   no-in-endpoint clear-halt-fails memory-stick
//   unplug ADDRESS | list | handles ADDRESS | transfers ADDRESS | packets ADDRESS
//   event ADDRESS CODE | temperature ADDRESS VALUE | raw ADDRESS HEX | silent ADDRESS on|off
//   stall ADDRESS ENDPOINT | drop-off ADDRESS COUNT | pid | quit
// The program ends on "quit", SIGTERM or SIGINT: it stops the daemon with SIGTERM, waits for
// it and exits with 0 if the daemon exited with 0.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

using camera_sim::DeviceModel;
using camera_sim::Simulator;

constexpr char kPreload[] = "libumockdev-preload.so.0";

struct Options {
  std::string socket_path;
  std::string send;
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

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

class Program {
 public:
  explicit Program(Options options) : options_(std::move(options)) {}

  int Run() {
    for (const std::string& spec : options_.devices) {
      std::string reply = Plug(spec.substr(0, spec.find('@')),
                               spec.find('@') == std::string::npos
                                   ? 0
                                   : std::atoi(spec.substr(spec.find('@') + 1).c_str()),
                               "");
      if (reply.rfind("ok", 0) != 0) {
        std::fprintf(stderr, "camera_sim: --device %s: %s\n", spec.c_str(), reply.c_str());
        return 2;
      }
    }
    if (!Listen()) return 2;
    if (!options_.program.empty() && !StartProgram()) return 2;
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

  bool StartProgram() {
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
    child_ = fork();
    if (child_ < 0) return false;
    if (child_ == 0) {
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execvpe(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return true;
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
            ReapChild(WNOHANG);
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
          std::string reply = Execute(buffer.substr(0, end)) + "\n";
          buffer.erase(0, end + 1);
          if (write(fd, reply.data(), reply.size()) < 0) break;
        }
      }
    }
    for (const auto& [fd, buffer] : clients) close(fd);
    close(signal_fd);
  }

  void ReapChild(int flags) {
    if (child_ <= 0) return;
    int status = 0;
    if (waitpid(child_, &status, flags) == child_) {
      child_status_ = status;
      child_ = -1;
    }
  }

  int Stop() {
    if (child_ > 0) {
      kill(child_, SIGTERM);
      ReapChild(0);
    }
    close(listener_);
    unlink(options_.socket_path.c_str());
    if (options_.program.empty()) return 0;
    if (WIFEXITED(child_status_)) return WEXITSTATUS(child_status_);
    return 128 + (WIFSIGNALED(child_status_) ? WTERMSIG(child_status_) : 0);
  }

  std::string Plug(const std::string& name, int address, const std::string& serial) {
    std::optional<DeviceModel> model = DeviceModel::ByName(name);
    if (!model) return "error unknown model " + name;
    if (!serial.empty()) model->serial = serial;
    auto device = sim_.Plug(*model, static_cast<uint8_t>(address));
    if (!device) return "error address taken";
    return "ok " + std::to_string(device->address());
  }

  std::string Execute(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "plug") {
      std::string name, serial;
      int address = 0;
      in >> name >> address >> serial;
      return Plug(name, address, serial);
    }
    if (command == "list") {
      std::string reply = "ok";
      for (const auto& device : sim_.Devices()) {
        reply += " " + std::to_string(device->address()) + ":" + device->model().label;
      }
      return reply;
    }
    if (command == "pid") return "ok " + std::to_string(child_ > 0 ? child_ : 0);
    if (command == "quit") {
      quit_ = true;
      return "ok";
    }
    int address = -1;
    in >> address;
    auto device = address > 0 ? sim_.Find(static_cast<uint8_t>(address)) : nullptr;
    if (!device) return "error no device at " + std::to_string(address);
    if (command == "unplug") return sim_.Unplug(device->address()) ? "ok" : "error";
    if (command == "handles") return "ok " + std::to_string(device->OpenHandles());
    if (command == "transfers") return "ok " + std::to_string(device->Transfers().size());
    if (command == "packets") return "ok " + std::to_string(device->ReceivedPayloads().size());
    if (command == "event" || command == "temperature") {
      int value = 0;
      in >> value;
      pelo_usb::pb::UsbEventPacket packet;
      if (command == "event") {
        packet.mutable_device_control()->set_event(value);
      } else {
        packet.mutable_device_control()->mutable_device_info()->set_temperature(value);
      }
      device->SendPacket(packet);
      return "ok";
    }
    if (command == "raw") {
      std::string hex;
      in >> hex;
      device->SendRawTransfer(FromHex(hex));
      return "ok";
    }
    if (command == "silent") {
      std::string on;
      in >> on;
      device->SetSilent(on == "on");
      return "ok";
    }
    if (command == "stall") {
      int endpoint = 0;
      in >> std::hex >> endpoint;
      device->Stall(static_cast<uint8_t>(endpoint));
      return "ok";
    }
    if (command == "drop-off") {
      int count = 0;
      in >> count;
      device->DropOffAfterOutTransfers(count);
      return "ok";
    }
    return "error unknown command " + command;
  }

  Options options_;
  Simulator sim_;
  int listener_ = -1;
  pid_t child_ = -1;
  int child_status_ = 0;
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
    if (ParseOptions(argc, argv, &options) && !options.send.empty()) return Send(options);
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
