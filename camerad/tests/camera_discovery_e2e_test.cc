// The shipped daemon on a private bus, on top of the camera simulator program: cameras and
// taps coming and going are seen through GetCameras and DeviceStatusChanged, with busctl and
// gdbus as the clients. Paths of the programs come from the environment (set by the build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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

#include "private_bus.h"

namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A child process whose standard output can be read line by line.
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
      if (capture) dup2(pipe_fds[1], STDOUT_FILENO);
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

std::string RunCommand(const std::string& command) {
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
    if (write(fd_, line.data(), line.size()) < 0) return "";
    std::string reply;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

 private:
  int fd_ = -1;
};

class CameraDiscoveryEndToEndTest : public testing::Test {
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

  void StartDaemon(const std::vector<std::string>& devices) {
    std::vector<std::string> argv = {sim_path_, "--socket", dir_ + "/sim.sock"};
    for (const auto& d : devices) {
      argv.push_back("--device");
      argv.push_back(d);
    }
    argv.insert(argv.end(), {"--", daemon_path_, "-v"});
    sim_ = std::make_unique<Child>(
        argv, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, false);
    ASSERT_TRUE(control_.Connect(dir_ + "/sim.sock"));
    ASSERT_GE(monitor_->WaitForLine("is owned by"), 0);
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

  size_t CountSignals() {
    size_t n = 0;
    for (const auto& line : monitor_->Lines()) {
      n += line.find("DeviceStatusChanged") != std::string::npos ? 1 : 0;
    }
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

TEST_F(CameraDiscoveryEndToEndTest, CamerasAndTapsComingAndGoingAreSeenOnTheBus) {
  StartDaemon({"camera@5", "memory-stick@6"});
  // Devices present at start are managed without a report.
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  EXPECT_LT(monitor_->WaitForLine(Signal("Connected", "Ai_Camera", 5), 0, 0ms), 0);

  size_t from = monitor_->Lines().size();
  int tap = Plug("tap");
  ASSERT_GE(monitor_->WaitForLine(Signal("Connected", "Pelo_Tap", tap), from), 0);
  EXPECT_EQ(GetCameras(), (std::map<int, std::string>{{5, "Ai_Camera"}, {tap, "Pelo_Tap"}}));

  from = monitor_->Lines().size();
  ASSERT_EQ(control_.Send("unplug 6"), "ok");
  ASSERT_GE(monitor_->WaitForLine(Signal("Disconnected", "Unknown", 6), from), 0);
  from = monitor_->Lines().size();
  ASSERT_EQ(control_.Send("unplug 5"), "ok");
  ASSERT_GE(monitor_->WaitForLine(Signal("Disconnected", "Ai_Camera", 5), from), 0);
  EXPECT_EQ(GetCameras(), (std::map<int, std::string>{{tap, "Pelo_Tap"}}));

  // Wrong devices come and go without being managed.
  from = monitor_->Lines().size();
  int wrong = Plug("unknown-product");
  // Nothing on the bus tells that the daemon saw it arrive; its string-descriptor reads do. An
  // unplug before that could reach libusb as a departure of a device it never knew.
  ASSERT_TRUE(WaitUntilIdentified(wrong));
  ASSERT_EQ(control_.Send("unplug " + std::to_string(wrong)), "ok");
  ASSERT_GE(monitor_->WaitForLine(Signal("Disconnected", "Unknown", wrong), from), 0);
  EXPECT_EQ(GetCameras(), (std::map<int, std::string>{{tap, "Pelo_Tap"}}));

  int status = sim_->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CameraDiscoveryEndToEndTest, TwoHundredPlugCyclesKeepTheDaemonSteady) {
  // A device plugged before the daemon's first enumeration would be taken without a signal; the
  // memory stick being identified shows that the enumeration has its list.
  StartDaemon({"memory-stick@9"});
  ASSERT_TRUE(WaitUntilIdentified(9));
  std::string pid_reply = control_.Send("pid");
  pid_t daemon = std::atoi(pid_reply.substr(3).c_str());
  ASSERT_GT(daemon, 0);

  size_t descriptors_before = 0;
  size_t signals_before = 0;
  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    const char* model = i % 3 == 2 ? "tap" : "camera";
    const char* type = i % 3 == 2 ? "Pelo_Tap" : "Ai_Camera";
    size_t from = monitor_->Lines().size();
    int address = Plug(model);
    ASSERT_GE(monitor_->WaitForLine(Signal("Connected", type, address), from), 0) << i;
    ASSERT_EQ(GetCameras(), (std::map<int, std::string>{{address, type}})) << i;
    from = monitor_->Lines().size();
    ASSERT_EQ(control_.Send("unplug " + std::to_string(address)), "ok");
    ASSERT_GE(monitor_->WaitForLine(Signal("Disconnected", type, address), from), 0) << i;
    ASSERT_TRUE(GetCameras().empty()) << i;
    if (i == 9) {  // after warming up
      descriptors_before = OpenDescriptors(daemon);
      signals_before = CountSignals();
    }
  }
  // Exactly one signal per change.
  EXPECT_EQ(CountSignals() - signals_before, static_cast<size_t>(2 * (kCycles - 10)));
  // The last camera's handle closes on its own runner just after the signal; give it the moment.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (OpenDescriptors(daemon) != descriptors_before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(OpenDescriptors(daemon), descriptors_before);

  int status = sim_->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
