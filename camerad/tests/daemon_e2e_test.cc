// The pelo-camerad program itself: its command line, its life on a private system bus (name,
// introspection, replies, the power manager's volume), its bus policy, and its orderly end.

#include <base/files/file_path.h>
#include <base/files/file_util.h>
#include <base/files/scoped_temp_dir.h>
#include <base/process/launch.h>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_power_manager.h"
#include "private_bus.h"

// End-to-end tests that run the daemon binary as a child process and judge it only from outside:
// its exit code, its merged stdout and stderr text, whether its bus name is owned, and what it
// answers over D-Bus. Child starts a process and collects its output on a reader thread, so tests
// can wait for a line. NameWatcher follows NameOwnerChanged for one name. InterfaceMembers pulls
// method and signal signatures out of an introspection document. Bus tests start a private bus,
// create the watcher before the daemon so the ownership signal is not missed, then end the daemon
// with a signal and require exit code 0.
extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr char kService[] = "ostrel.PeloUsbDeviceService";
constexpr char kPath[] = "/ostrel/PeloUsbDeviceService";
constexpr char kInterface[] = "ostrel.PeloUsbDeviceInterface";

// posix_spawn does not search PATH, so the bare fallback name is resolved relative to the working
// directory.
std::string DaemonPath() {
  const char* path = getenv("PELO_CAMERAD");
  return path ? path : "pelo-camerad";
}

// A child process whose standard error is collected by a reader thread, so tests can wait for a
// line instead of sleeping.
class Child {
 public:
  // The child's environment is the parent's minus every entry whose name is overridden, followed
  // by the overrides. DBUS_SYSTEM_BUS_ADDRESS is therefore replaced, not duplicated. The pipe is
  // O_CLOEXEC so the child keeps no read end, while dup2 gives it plain descriptors 1 and 2 that
  // share one write end.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // The name is the text before the first '='; an entry without '=' is compared whole, because
      // find returns npos and substr then takes everything.
      if (!env.count(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The char pointers point into argv and env_strings, which both outlive this call.
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, or the reader would never see end-of-file after the
    // child exits.
    close(fds[1]);
    // Each chunk is appended under the mutex and waiters are woken. A read returning 0, or failing
    // with anything but EINTR, marks eof_ and ends the thread.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
          eof_ = true;
          changed_.notify_all();
          break;
        }
        output_.append(buf, n);
        changed_.notify_all();
      }
      close(fd);
    });
  }

  // A child that was never reaped is killed and waited for, so a failed assertion leaves neither a
  // running daemon nor a zombie. Joining then succeeds because the pipe's write end is gone.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // The predicate also stops at eof_, so a child that died returns false at once instead of after
  // the whole timeout. The search covers all output so far, so a line printed before the call
  // still counts.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return output_.find(text) != std::string::npos || eof_;
    }) && output_.find(text) != std::string::npos;
  }

  // The exit status, or -1 when the child did not end within the time-out.
  int WaitForExit(std::chrono::milliseconds timeout = 10000ms) {
    // A pidfd becomes readable when the process terminates, which lets poll put a time limit on
    // what waitpid alone would wait for forever.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return -1;
    pollfd p = {.fd = pidfd, .events = POLLIN, .revents = 0};
    int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    close(pidfd);
    // On timeout the child stays unreaped and exited_ stays false, so the destructor kills it.
    if (ready != 1) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    if (reader_.joinable()) reader_.join();
    // A death by signal is reported shell-style as 128 plus the signal, e.g. SIGKILL gives 137, so
    // it never collides with -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
};

// Names and sizes of what is under /var/log/pelo-camerad (empty when it does not exist).
std::set<std::string> LogDirListing() {
  std::set<std::string> names;
  // readdir also returns "." and "..", so an existing empty directory lists differently from a
  // missing one.
  if (DIR* dir = opendir("/var/log/pelo-camerad")) {
    while (dirent* e = readdir(dir)) names.insert(e->d_name);
    closedir(dir);
  }
  return names;
}

TEST(DaemonOptionsTest, HelpAndUnknownOptionsNeitherStartTheServiceNorTouchTheLogs) {
  struct Case {
    std::vector<std::string> args;
    bool usage_expected;
    bool success;
  };
  // Every case expects the usage text. A leading -h succeeds even before an unknown option, an
  // unknown option before -h fails, and --verbose given a value fails.
  const Case kCases[] = {
      {{"-h"}, true, true},
      {{"--help"}, true, true},
      {{"-v", "-h"}, true, true},
      {{"-vanything", "--verbose", "-h"}, true, true},
      {{"-h", "--no-such-option"}, true, true},
      {{"--no-such-option"}, true, false},
      {{"-x", "-h"}, true, false},
      {{"--verbose=1"}, true, false},
  };
  const std::string daemon = DaemonPath();
  std::set<std::string> logs_before = LogDirListing();
  for (const Case& c : kCases) {
    std::vector<std::string> argv = {daemon};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A bus that does not exist: the daemon must not get as far as needing one.
    Child child(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    // The unusable bus address makes any attempt to connect fail. Requiring a code other than -1
    // in failing cases proves the daemon exited instead of hanging.
    int code = child.WaitForExit();
    std::string out = child.output();
    if (c.success) {
      EXPECT_EQ(code, 0) << out;
    } else {
      EXPECT_NE(code, 0) << out;
      EXPECT_NE(code, -1) << out;
    }
    if (c.usage_expected) {
      for (const std::string& line :
           {"Usage: " + daemon + " [options]", std::string(75, '='),
            std::string(" -h  --help                Display this usage information."),
            std::string(" -v  --verbose             Verbose debug messages to default stdout.")}) {
        // Each usage line must follow a prefix ending in "] " and end with a newline, so it has to
        // appear as a complete log line.
        EXPECT_NE(out.find("] " + line + "\n"), std::string::npos) << line << "\n" << out;
      }
    }
    EXPECT_EQ(out.find("Pelo AI camera service start"), std::string::npos) << out;
  }
  // The listing is compared once, after all cases, so no case may create or remove anything in the
  // log directory.
  EXPECT_EQ(LogDirListing(), logs_before);
}

// Waits for a name to get an owner, through the bus's own signal.
class NameWatcher {
 public:
  // Ownership is learned only from signals, never by asking for the current owner, and owned_
  // starts false. The watcher must therefore exist before the name is taken. An empty new owner
  // means the name was released.
  explicit NameWatcher(const std::string& name)
      : connection_(sdbus::createSystemBusConnection()),
        proxy_(sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus")) {
    proxy_->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([this, name](const std::string& n, const std::string&, const std::string& owner) {
          if (n != name) return;
          std::lock_guard<std::mutex> lock(mutex_);
          owned_ = !owner.empty();
          changed_.notify_all();
        });
    proxy_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  // The event loop thread is stopped before the proxy and connection are destroyed, so the handler
  // cannot run against freed members.
  ~NameWatcher() { connection_->leaveEventLoop(); }

  bool WaitUntil(bool owned, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns true at once if the state already matches.
    return changed_.wait_for(lock, timeout, [&] { return owned_ == owned; });
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
};

struct Member {
  std::string kind;  // "method" or "signal"
  std::string name;
  std::string in;  // signature of the input arguments (all arguments for a signal)
  std::string out;
};

// Members of kInterface in an introspection document, in document order.
std::vector<Member> InterfaceMembers(const std::string& xml) {
  std::vector<Member> members;
  size_t start = xml.find("<interface name=\"" + std::string(kInterface) + "\"");
  if (start == std::string::npos) return members;
  size_t end = xml.find("</interface>", start);
  size_t pos = start;
  auto attr = [](const std::string& tag, const std::string& key) {
    size_t k = tag.find(key + "=\"");
    if (k == std::string::npos) return std::string();
    k += key.size() + 2;
    // A missing attribute gives an empty string, so an untyped arg adds nothing to the signature.
    return tag.substr(k, tag.find('"', k) - k);
  };
  // Starting at pos + 1 skips the interface tag itself. If no closing tag exists, end is npos and
  // the scan runs to the end of the document.
  while ((pos = xml.find('<', pos + 1)) != std::string::npos && pos < end) {
    size_t close = xml.find('>', pos);
    std::string tag = xml.substr(pos, close - pos + 1);
    if (tag.rfind("<method ", 0) == 0 || tag.rfind("<signal ", 0) == 0) {
      // "method" and "signal" are both six letters, so characters 1 to 6 of the tag give the kind.
      members.push_back({tag.substr(1, 6), attr(tag, "name"), "", ""});
    } else if (tag.rfind("<arg ", 0) == 0 && !members.empty()) {
      (attr(tag, "direction") == "out" ? members.back().out : members.back().in) +=
          attr(tag, "type");
    }
  }
  return members;
}

class DaemonOnBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failure in SetUp stops the test before its body runs.
    bus_ = kel::testing::PrivateBus::Start();
    ASSERT_TRUE(bus_);
    address_.emplace(bus_->address());
  }

  std::unique_ptr<kel::testing::PrivateBus> bus_;
  // Held in an optional so it can be constructed only after the bus exists and its address is
  // known.
  std::optional<kel::testing::ScopedSystemBusAddress> address_;
};

TEST_F(DaemonOnBusTest, ServesTheFullInterfaceFollowsTheVolumeAndStopsCleanlyOnSigterm) {
  // The fake starts at volume 17, which the daemon is expected to report on its own at startup.
  auto fake = kel::testing::FakePowerManager::Start(17);
  ASSERT_TRUE(fake);
  std::set<std::string> logs_before = LogDirListing();
  NameWatcher watcher(kService);
  // Two -v: default logging, no files.
  Child daemon({DaemonPath(), "-v", "-v"}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}});
  ASSERT_TRUE(watcher.WaitUntil(true, 1000ms)) << daemon.output();
  EXPECT_TRUE(daemon.WaitForOutput("Pelo AI camera service start"));
  EXPECT_TRUE(daemon.WaitForOutput("OnHdmiVolumeChanged 17")) << daemon.output();

  auto connection = sdbus::createSystemBusConnection();
  auto proxy = sdbus::createProxy(*connection, kService, kPath);
  std::string xml;
  proxy->callMethod("Introspect")
      .onInterface("org.freedesktop.DBus.Introspectable")
      .storeResultsTo(xml);
  // Members are matched by name, so document order does not matter. The size check catches extra
  // members the list does not name.
  const std::vector<Member> kExpected = {
      {"method", "ExportLog", "y", ""},
      {"method", "UpdateFirmware", "sy", ""},
      {"method", "ResetDevice", "y", ""},
      {"method", "NotifyCurrentConnectingDevice", "s", ""},
      {"method", "GetCameras", "", "ayas"},
      {"method", "GetCameraInfo", "y", "sssss"},
      {"method", "GetWorkMode", "y", "s"},
      {"method", "GetPtzStatus", "y", "ddd"},
      {"method", "GetHdrStatus", "y", "i"},
      {"method", "SetPtzStatus", "yddd", ""},
      {"method", "SetAecStatus", "yb", ""},
      {"method", "SetHdrStatus", "yi", ""},
      {"method", "SyncSystemTime", "y", ""},
      {"method", "EnableAutoFraming", "yb", ""},
      {"method", "EnableGalleryView", "yb", ""},
      {"method", "EnableManualMode", "yb", ""},
      {"method", "SetPairInfo", "yssssssss", "sssss"},
      {"method", "GetAutoUpgradeStatus", "y", "i"},
      {"method", "SetAutoUpgradeStatus", "yb", ""},
      {"method", "GetDontRemindUpdateStatus", "y", "i"},
      {"method", "SetDontRemindUpdateStatus", "yb", ""},
      {"method", "GetCheckPairResult", "y", "i"},
      {"method", "ResetFactory", "y", ""},
      {"method", "RestoreFirmware", "ys", "i"},
      {"method", "SkipUpgrade", "y", ""},
      {"signal", "DeviceStatusChanged", "ssy", ""},
      {"signal", "DeviceEventReport", "sy", ""},
      {"signal", "SystemTemperatureChanged", "iy", ""},
      {"signal", "LogExported", "ys", ""},
      {"signal", "UpdateStatusChanged", "syd", ""},
  };
  std::map<std::string, Member> found;
  for (const Member& m : InterfaceMembers(xml)) found[m.name] = m;
  EXPECT_EQ(found.size(), kExpected.size()) << xml;
  for (const Member& e : kExpected) {
    ASSERT_TRUE(found.count(e.name)) << e.name;
    const Member& f = found[e.name];
    EXPECT_EQ(f.kind, e.kind) << e.name;
    EXPECT_EQ(f.in, e.in) << e.name;
    EXPECT_EQ(f.out, e.out) << e.name;
  }

  // No camera is attached: an empty list, and a query about one fails generically.
  std::vector<uint8_t> addresses;
  std::vector<std::string> types;
  proxy->callMethod("GetCameras").onInterface(kInterface).storeResultsTo(addresses, types);
  EXPECT_TRUE(addresses.empty());
  EXPECT_TRUE(types.empty());
  // With no camera attached, asking about address 3 must fail with the generic Failed error and a
  // message naming the method.
  try {
    std::string mode;
    proxy->callMethod("GetWorkMode")
        .onInterface(kInterface)
        .withArguments(uint8_t{3})
        .storeResultsTo(mode);
    ADD_FAILURE() << "GetWorkMode answered " << mode;
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(e.getMessage(), "error occurred in GetWorkMode");
  }
  // No result is stored, so the call is sent when the builder temporary ends. The effect is
  // checked only through the daemon's log line.
  proxy->callMethod("NotifyCurrentConnectingDevice")
      .onInterface(kInterface)
      .withArguments(std::string("ai_camera"));
  EXPECT_TRUE(daemon.WaitForOutput("NotifyCurrentConnectingDevice unknown type ai_camera"));

  fake->EmitVolumeChanged(30);
  EXPECT_TRUE(daemon.WaitForOutput("OnHdmiVolumeChanged 30")) << daemon.output();
  fake->EmitMuteChanged(true);
  EXPECT_TRUE(daemon.WaitForOutput("OnHdmiVolumeMuted 1")) << daemon.output();

  // SIGTERM must lead to exit code 0 and to the name being released on the bus.
  ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.output();
  EXPECT_TRUE(watcher.WaitUntil(false, 1000ms));
  // Nothing of it is left: the process is reaped and no other has its name.
  EXPECT_NE(kill(daemon.pid(), 0), 0);
  EXPECT_EQ(LogDirListing(), logs_before);
}

// With no power manager on the bus, the volume must read 0 while the signal connection is still
// logged, and SIGINT must end the daemon as cleanly as SIGTERM.
TEST_F(DaemonOnBusTest, StartsWithoutAPowerManagerAndReportsVolumeZero) {
  NameWatcher watcher(kService);
  Child daemon({DaemonPath(), "-v"}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}});
  ASSERT_TRUE(watcher.WaitUntil(true, 1000ms)) << daemon.output();
  EXPECT_TRUE(daemon.WaitForOutput("OnHdmiVolumeChanged 0")) << daemon.output();
  EXPECT_NE(daemon.output().find("Signal HdmiVolumeChanged connected 0"), std::string::npos);
  ASSERT_EQ(kill(daemon.pid(), SIGINT), 0);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.output();
}

// The bus runs in strict mode with only the policy rendered from the template. Non-root callers
// run under setpriv with primary group nogroup and no supplementary groups, so only that group
// decides access.
TEST(DaemonBusPolicyTest, OnlyRootAndTheConfiguredGroupMayCallTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const char* templ = getenv("PELO_CAMERAD_POLICY_TEMPLATE");
  ASSERT_NE(templ, nullptr);
  std::string policy_text;
  ASSERT_TRUE(base::ReadFileToString(base::FilePath(templ), &policy_text));
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());

  struct Case {
    const char* group;        // the group chosen at install time
    const char* caller_user;  // who calls GetCameras
    bool allowed;
  };
  const Case kCases[] = {
      {"pelo-camera", "root", true},
      {"pelo-camera", "nobody", false},
      {"nogroup", "nobody", true},  // nobody is a member of nogroup
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.caller_user);
    std::string text = policy_text;
    size_t at;
    // Every occurrence of the placeholder is replaced, not just the first.
    while ((at = text.find("@PELO_CAMERAD_DBUS_GROUP@")) != std::string::npos) {
      text.replace(at, strlen("@PELO_CAMERAD_DBUS_GROUP@"), c.group);
    }
    base::FilePath policy = dir.GetPath().Append(std::string(c.group) + ".conf");
    ASSERT_TRUE(base::WriteFile(policy, text));
    kel::testing::PrivateBus::Options options;
    options.strict = true;
    options.policy_files = {policy.value()};
    auto bus = kel::testing::PrivateBus::Start(options);
    ASSERT_TRUE(bus);
    kel::testing::ScopedSystemBusAddress address(bus->address());
    NameWatcher watcher(kService);
    Child daemon({DaemonPath(), "-v"}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}});
    ASSERT_TRUE(watcher.WaitUntil(true, 1000ms)) << daemon.output();

    auto run_as = [&](const char* user, const std::string& dest, const std::string& path,
                      const std::string& member) {
      std::vector<std::string> argv;
      // Root calls dbus-send directly; any other user is switched first, because changing uid
      // requires this process to be root.
      if (std::string(user) != "root") {
        argv = {"/usr/bin/setpriv", std::string("--reuid=") + user, "--regid=nogroup",
                "--clear-groups", "--"};
      }
      for (const std::string& a : {std::string("/usr/bin/dbus-send"), std::string("--system"),
                                   std::string("--print-reply"), "--dest=" + dest, path, member}) {
        argv.push_back(a);
      }
      base::Process p = base::LaunchProcess(argv);
      int code = -1;
      // dbus-send exits non-zero on an error reply. If waiting fails, code stays -1, which also
      // counts as refused.
      EXPECT_TRUE(p.WaitForExit(&code));
      return code;
    };
    // The caller can use the bus at all...
    EXPECT_EQ(run_as(c.caller_user, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.GetId"),
              0);
    // ...and the service only when the policy lets it.
    EXPECT_EQ(run_as(c.caller_user, kService, kPath, std::string(kInterface) + ".GetCameras") == 0,
              c.allowed);
    // The daemon is stopped inside each case, before that case's bus goes out of scope at the end
    // of the iteration.
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.output();
  }
}

}  // namespace
