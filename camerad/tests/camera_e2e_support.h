// Shared by the end-to-end tests of the daemon on emulated USB: the shipped daemon runs under the
// simulator program on a private bus, with gdbus monitoring the service's signals and busctl as
// the client. Paths of the programs come from the environment (set by the build).
#ifndef CAMERAD_TESTS_CAMERA_E2E_SUPPORT_H_
#define CAMERAD_TESTS_CAMERA_E2E_SUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kel/testing/process_end.h>

#include "private_bus.h"

namespace camerad_testing {

using namespace std::chrono_literals;

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A child process whose standard output and error can be read line by line.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> extra_env, bool capture) {
    int pipe_fds[2] = {-1, -1};
    if (capture && pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = std::move(extra_env);
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test, so that a crashed test leaves nothing holding its output open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (capture) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
      }
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (capture) {
      close(pipe_fds[1]);
      out_ = pipe_fds[0];
      reader_ = std::thread([this] { Read(); });
    }
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  int Stop(int signal_number) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal_number);
    return Wait();
  }

  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Waits up to `timeout` for the child to end by itself: its wait status, or -1 if it still runs.
  int WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Waits for a line containing `fragment` after the first `from` lines; returns its index.
  int WaitForLine(const std::string& fragment, size_t from = 0,
                  std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(fragment) != std::string::npos) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until at least n lines contain `fragment`.
  bool WaitForCount(const std::string& fragment, size_t n,
                    std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      size_t count = 0;
      for (const auto& line : lines_) count += line.find(fragment) != std::string::npos;
      return count >= n;
    });
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Read() {
    std::string buffer;
    char chunk[4096];
    ssize_t n;
    while ((n = read(out_, chunk, sizeof(chunk))) > 0) {
      buffer.append(chunk, n);
      size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        changed_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Waits until process `pid` (a child of this one or not) has ended.
inline bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout = 20s) {
  return kel::testing::WaitForProcessEnd(pid, timeout);
}

inline std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
  pclose(pipe);
  return output;
}

class SimControl {
 public:
  bool Connect(const std::string& path, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return true;
      close(fd_);
      fd_ = -1;
      // The simulator creates its socket after setting up the testbed.
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  ~SimControl() {
    if (fd_ >= 0) close(fd_);
  }

  std::string Send(const std::string& command) {
    std::string line = command + "\n";
    // A simulator that died must fail the test, not end it silently with SIGPIPE.
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) < 0) return "";
    std::string reply;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

 private:
  int fd_ = -1;
};

class CameraDaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    daemon_path_ = Env("KEL_PELO_CAMERAD");
    sim_path_ = Env("KEL_CAMERA_SIM");
    ASSERT_FALSE(daemon_path_.empty());
    ASSERT_FALSE(sim_path_.empty());
    char dir_template[] = "/tmp/camera_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;

    bus_ = kel::testing::PrivateBus::Start();
    ASSERT_NE(bus_, nullptr);
    address_ = bus_->address();
    monitor_ =
        std::make_unique<Child>(std::vector<std::string>{"gdbus", "monitor", "--address", address_,
                                                         "--dest", "ostrel.PeloUsbDeviceService"},
                                std::vector<std::string>{}, true);
    ASSERT_GE(monitor_->WaitForLine("does not have an owner"), 0);
  }

  void TearDown() override {
    if (sim_) sim_->Stop(SIGTERM);
    sim_.reset();
    monitor_.reset();
    bus_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartDaemon(const std::vector<std::string>& devices,
                   const std::vector<std::string>& daemon_env = {}) {
    std::vector<std::string> argv = {sim_path_, "--socket", dir_ + "/sim.sock"};
    for (const auto& d : devices) {
      argv.push_back("--device");
      argv.push_back(d);
    }
    argv.insert(argv.end(), {"--", daemon_path_, "-v"});
    // The daemon's log lines (-v: standard error) come through the simulator's.
    std::vector<std::string> env = daemon_env;
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address_);
    sim_ = std::make_unique<Child>(argv, env, true);
    ASSERT_TRUE(control_.Connect(dir_ + "/sim.sock"));
    ASSERT_GE(monitor_->WaitForLine("is owned by"), 0) << SimOutput();
  }

  // What the simulator and the daemon under it said, for failure messages.
  std::string SimOutput() {
    std::string text = "\nsimulator and daemon output:\n";
    if (sim_) {
      for (const auto& line : sim_->Lines()) text += line + "\n";
    }
    return text;
  }

  // address -> type name, from GetCameras.
  std::map<int, std::string> GetCameras() {
    std::string output =
        RunCommand("busctl --address=" + address_ +
                   " call ostrel.PeloUsbDeviceService /ostrel/PeloUsbDeviceService "
                   "ostrel.PeloUsbDeviceInterface GetCameras");
    std::istringstream in(output);
    std::string signature;
    size_t count = 0;
    in >> signature >> count;
    std::vector<int> addresses(count);
    for (auto& a : addresses) in >> a;
    size_t types = 0;
    in >> types;
    std::map<int, std::string> cameras;
    for (size_t i = 0; i < types && i < count; ++i) {
      std::string name;
      in >> name;
      cameras[addresses[i]] = name.substr(1, name.size() - 2);
    }
    EXPECT_EQ(signature, "ayas") << output;
    return cameras;
  }

  // Devices present at start are taken without a signal, so their arrival can only be polled.
  bool WaitForCameras(const std::map<int, std::string>& expected) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (GetCameras() == expected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool WaitUntilIdentified(int address) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string reply = control_.Send("transfers " + std::to_string(address));
      if (reply.rfind("ok ", 0) == 0 && std::atoi(reply.substr(3).c_str()) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::string Signal(const std::string& status, const std::string& type, int address) {
    char text[160];
    std::snprintf(text, sizeof(text), "DeviceStatusChanged ('%s', '%s', byte 0x%02x)",
                  status.c_str(), type.c_str(), address);
    return text;
  }

  size_t CountSignals() { return CountMonitorLines("DeviceStatusChanged"); }

  // The first daemon's pid, as the simulator started it.
  pid_t DaemonPid() {
    std::string reply = control_.Send("pid");
    return reply.rfind("ok ", 0) == 0 ? std::atoi(reply.substr(3).c_str()) : -1;
  }

  // How an instance started by the simulator ended ("exited N", "killed N") or "running".
  std::string InstanceStatus(pid_t pid) {
    std::string reply = control_.Send("status " + std::to_string(pid));
    return reply.rfind("ok ", 0) == 0 ? reply.substr(3) : reply;
  }

  // Lines of the monitor containing the fragment.
  size_t CountMonitorLines(const std::string& fragment) {
    size_t n = 0;
    for (const auto& line : monitor_->Lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }

  int Plug(const std::string& model, int address = 0) {
    std::string reply = control_.Send("plug " + model + " " + std::to_string(address));
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    return std::atoi(reply.substr(3).c_str());
  }

  size_t OpenDescriptors(pid_t pid) {
    size_t n = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      (void)entry;
      ++n;
    }
    return n;
  }

  std::string daemon_path_, sim_path_, dir_, address_;
  std::unique_ptr<kel::testing::PrivateBus> bus_;
  std::unique_ptr<Child> monitor_, sim_;
  SimControl control_;
};

}  // namespace camerad_testing

#endif  // CAMERAD_TESTS_CAMERA_E2E_SUPPORT_H_
