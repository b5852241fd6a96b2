// pelo-cameractl against the shipped daemon on emulated cameras: what each command prints (as
// text and as JSON), the exit code of each kind of failure, a firmware update followed to its end,
// and the progress bar as a person sees it in a terminal.
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

#include "camera_e2e_support.h"

namespace {

using camerad_testing::CameraDaemonTest;
using camerad_testing::Env;
using nlohmann::json;
using namespace std::chrono_literals;

// Holds what one run of the tool gave: code is its exit status, or 128 plus the number of the
// signal that ended it, and out and err hold all it wrote to standard output and standard error.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Builds on the daemon fixture: each test starts the simulator and daemon, then drives
// pelo-cameractl through Ctl, Json or a monitor Child, and checks what it printed against what the
// simulator reports through control_.
class CameraCtlTest : public CameraDaemonTest {
 protected:
  // Runs pelo-cameractl on the test's bus (unless args name another); `prefix` runs it through
  // another program (setpriv).
  Result Ctl(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    // The prefix comes first, so with setpriv given, argv[0] is setpriv and the tool's path and
    // arguments become its arguments.
    std::vector<std::string> argv = prefix;
    argv.push_back(Env("KEL_PELO_CAMERACTL"));
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard error goes to a file rather than a second pipe, so the parent can read standard
    // output to its end without the child blocking on an unread error pipe.
    const std::string err_path = dir_ + "/stderr";
    int out_pipe[2];
    // With O_CLOEXEC the read end is not inherited by the exec'd tool; dup2 below makes a copy on
    // descriptor 1 without that flag, so only the tool holds the write side and its exit brings
    // end of file.
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // putenv keeps this pointer rather than copying it, so the string is built before fork and
    // lives in the child until exec.
    std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=" + address_;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      // Truncated on each run, so err holds only this run's text.
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      // Sets or overrides the bus address in the child's environment, which execv passes on
      // unchanged.
      putenv(bus.data());
      // execv does not search PATH, so the tool's path (or /usr/bin/setpriv) must be usable as
      // given; a failed exec shows as code 127.
      execv(raw[0], raw.data());
      _exit(127);
    }
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(out_pipe[1]);
    Result result;
    char chunk[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], chunk, sizeof(chunk))) > 0) result.out.append(chunk, n);
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // For example, a tool ended by SIGINT (2) gives 130, the same number a shell would print.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after waitpid, so the file holds everything the tool wrote.
    std::ifstream err(err_path);
    result.err.assign(std::istreambuf_iterator<char>(err), {});
    return result;
  }

  // --json goes before the command, as a global option; parsing without exceptions turns bad
  // output into a discarded value, reported by the check below instead of throwing.
  json Json(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), args.begin(), args.end());
    Result r = Ctl(all);
    EXPECT_EQ(r.code, 0) << r.err;
    json value = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << r.out;
    return value;
  }

  // A monitor of camera 5's signals, started once the camera is attached and reading; returned
  // once it listens, which it shows by printing a temperature the camera keeps sending until then
  // (a line holding `seen`).
  std::unique_ptr<camerad_testing::Child> ListeningMonitor(std::vector<std::string> args,
                                                           const std::string& seen) {
    // Waits for the camera to be listed and for the daemon's read worker to be logged, so
    // temperature reports sent next can reach a listener.
    EXPECT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
    EXPECT_GE(sim_->WaitForLine("USB read worker buffer initialized"), 0);
    args.insert(args.begin(), Env("KEL_PELO_CAMERACTL"));
    auto monitor = std::make_unique<camerad_testing::Child>(
        args, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, true);
    // Temperatures sent before the monitor subscribes are lost, so 44 is sent again every 100 ms,
    // up to 200 times; the returned monitor may already hold several lines for 44, which callers
    // must allow for.
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(control_.Send("temperature 5 44"), "ok");
      if (monitor->WaitForLine(seen, 0, 100ms) >= 0) return monitor;
    }
    ADD_FAILURE() << "the monitor never printed the camera's temperature";
    return nullptr;
  }

  // The simulator's one-line view of the camera's settings; tests look for key=value fragments in
  // it.
  std::string Settings(int address) { return control_.Send("settings " + std::to_string(address)); }

  // The fixed seed gives the same bytes on every run; each byte is the low byte of a generator
  // output, and the file is written in binary mode.
  std::string WriteImage(const std::string& name, size_t size) {
    std::string path = dir_ + "/" + name;
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(CameraCtlTest, ReadCommandsPrintTheCamerasValuesAndSetCommandsReachThem) {
  StartDaemon({"camera@5", "tap@7"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}, {7, "Pelo_Tap"}}));
  // Set on the camera side first, so the ptz commands below read back these values.
  ASSERT_EQ(control_.Send("set 5 ptz 2.5 10 -5"), "ok");

  json list = Json({"list"});
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0], (json{{"address", 5},
                           {"type", "Ai_Camera"},
                           {"name", "Pelo Camera"},
                           {"serial", "PC0016000001"},
                           {"firmware", "v0.2.5"}}));
  // A tap is listed with only its address and type, a camera also with name, serial and firmware.
  EXPECT_EQ(list[1], (json{{"address", 7}, {"type", "Pelo_Tap"}}));
  Result text = Ctl({"list"});
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("ADDRESS"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Pelo Camera"), std::string::npos) << text.out;

  EXPECT_EQ(Json({"info", "5"}), (json{{"address", 5},
                                       {"name", "Pelo Camera"},
                                       {"serial", "PC0016000001"},
                                       {"firmware", "v0.2.5"},
                                       {"device_id", "pelo-0016-000001"},
                                       {"product", "Pelo AI Camera"}}));
  EXPECT_EQ(Json({"ptz", "5"}),
            (json{{"address", 5}, {"zoom", 2.5}, {"pan", 10.0}, {"tilt", -5.0}}));
  // Text output drops trailing zeros: pan 10.0 prints as 10.
  EXPECT_EQ(Ctl({"ptz", "5"}).out, "zoom=2.5 pan=10 tilt=-5\n");
  // Only the pan given: tilt and zoom stay.
  EXPECT_EQ(Ctl({"ptz", "5", "--pan", "-20"}).code, 0);
  // After --pan -20 alone, zoom 2.5 and tilt -5 are unchanged.
  EXPECT_EQ(Json({"ptz", "5"}),
            (json{{"address", 5}, {"zoom", 2.5}, {"pan", -20.0}, {"tilt", -5.0}}));

  struct Case {
    std::vector<std::string> args;
    std::string setting;
  };
  // Each command must leave the given fragment in the simulator's settings, e.g. mode gallery sets
  // work-mode=4.
  const Case kCases[] = {
      {{"mode", "5", "gallery"}, "work-mode=4"},
      {{"mode", "5", "manual"}, "work-mode=2"},
      {{"mode", "5", "auto-framing"}, "work-mode=3"},
      {{"hdr", "5", "2"}, "hdr=2"},
      {{"aec", "5", "on"}, "aec=1"},
      {{"sync-time", "5"}, "time=1"},
  };
  // Order matters: auto-framing is the last mode set, which is what the mode read below returns as
  // AUTO_EPTZ.
  for (const Case& c : kCases) {
    EXPECT_EQ(Ctl(c.args).code, 0) << c.args[0];
    EXPECT_NE(Settings(5).find(c.setting), std::string::npos) << c.args[0] << " " << Settings(5);
  }
  EXPECT_EQ(Json({"mode", "5"}), (json{{"address", 5}, {"mode", "AUTO_EPTZ"}}));
  EXPECT_EQ(Ctl({"mode", "5", "preview"}).code, 0);
  EXPECT_EQ(Ctl({"mode", "5"}).out, "PREVIEW\n");
  EXPECT_EQ(Json({"hdr", "5"}), (json{{"address", 5}, {"hdr", 2}}));
  EXPECT_EQ(Ctl({"reset", "7"}).code, 0);
  // The daemon's log reaches the simulator's output, so the reset of tap 7 shows there.
  EXPECT_GE(sim_->WaitForLine("ResetDevice: address=7"), 0);

  // The log, copied where asked.
  const std::string copy = dir_ + "/camera.log";
  EXPECT_EQ(Json({"export-log", "5", "-o", copy}), (json{{"address", 5}, {"path", copy}}));
  std::ifstream in(copy);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("rv1126: camera service line 40"), std::string::npos) << log;
  // Without -o the tool prints the camera-side path of the log instead of copying it.
  EXPECT_EQ(Ctl({"export-log", "5"}).out, "/tmp/rv1126_c1.log\n");
}

TEST_F(CameraCtlTest, MonitorPrintsEverySignalAsJson) {
  StartDaemon({"camera@5"});
  std::unique_ptr<camerad_testing::Child> listening =
      ListeningMonitor({"--json", "monitor"}, "\"temperature\":44");
  ASSERT_TRUE(listening);
  camerad_testing::Child& monitor = *listening;
  ASSERT_EQ(control_.Send("event 5 3"), "ok");
  ASSERT_GE(monitor.WaitForLine("video_start"), 0);
  ASSERT_EQ(control_.Send("temperature 5 45"), "ok");
  // Plugged at address 6 on purpose, so its signals are told apart from camera 5.
  Plug("camera", 6);
  ASSERT_GE(monitor.WaitForLine("Connected"), 0);
  ASSERT_EQ(control_.Send("unplug 6"), "ok");
  ASSERT_GE(monitor.WaitForLine("Disconnected"), 0);
  // The monitor ends on SIGINT with exit status 0.
  int status = monitor.Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<json> lines;
  for (const std::string& line : monitor.Lines()) {
    json value = json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line;
    // Lines for temperature 44 are dropped because their number depends on how many tries
    // ListeningMonitor needed.
    if (value !=
        json{{"signal", "SystemTemperatureChanged"}, {"address", 5}, {"temperature", 44}}) {
      lines.push_back(value);
    }
  }
  std::string all;
  for (const auto& line : lines) all += line.dump() + "\n";
  // Exactly four other signals, in the order they were caused.
  ASSERT_EQ(lines.size(), 4u) << all;
  EXPECT_EQ(lines[0],
            (json{{"signal", "DeviceEventReport"}, {"address", 5}, {"event", "video_start"}}));
  EXPECT_EQ(lines[1],
            (json{{"signal", "SystemTemperatureChanged"}, {"address", 5}, {"temperature", 45}}));
  EXPECT_EQ(lines[2], (json{{"signal", "DeviceStatusChanged"},
                            {"address", 6},
                            {"status", "Connected"},
                            {"type", "Ai_Camera"}}));
  EXPECT_EQ(lines[3], (json{{"signal", "DeviceStatusChanged"},
                            {"address", 6},
                            {"status", "Disconnected"},
                            {"type", "Ai_Camera"}}));
}

TEST_F(CameraCtlTest, MonitorWithACountEndsByItselfAfterThatManySignals) {
  StartDaemon({"camera@5"});
  std::unique_ptr<camerad_testing::Child> listening =
      ListeningMonitor({"monitor", "--count", "3"}, "44");
  ASSERT_TRUE(listening);
  camerad_testing::Child& monitor = *listening;
  int status = -1;
  // Sends 45 up to three times, waiting up to 2 s each for the monitor to exit; it stops as soon
  // as a status other than -1 comes back.
  for (int i = 0; i < 3 && status == -1; ++i) {
    ASSERT_EQ(control_.Send("temperature 5 45"), "ok");
    status = monitor.WaitForExit(2s);
  }
  ASSERT_NE(status, -1) << "monitor --count 3 still runs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Three lines for three signals, counting the temperature 44 lines the monitor already printed.
  EXPECT_EQ(monitor.Lines().size(), 3u);
}

TEST_F(CameraCtlTest, EachKindOfFailureHasItsOwnExitCode) {
  // No daemon yet.
  EXPECT_EQ(Ctl({"list"}).code, 3);
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Usage errors give 2, an unknown address 4, an unreachable bus 7; the last case shows that
  // arguments are checked before the bus is reached, since the bad address wins over the bad bus.
  const Case kCases[] = {
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"ptz", "abc"}, 2, "not a camera address"},
      {{"ptz", "300"}, 2, "not a camera address"},
      {{"mode", "5", "weird"}, 2, "one of preview"},
      {{"ptz", "5", "--pan", "left"}, 2, "not a number"},
      {{"--timeout", "soon", "list"}, 2, "--timeout"},
      {{"aec", "5"}, 2, "wrong number of arguments"},
      {{"monitor", "--count", "0"}, 2, "--count: a positive number"},
      {{"monitor", "--count", "many"}, 2, "--count: a positive number"},
      {{"info", "9"}, 4, "no camera at address 9"},
      {{"--bus", "unix:path=/nonexistent/bus", "list"}, 7, "cannot reach the bus"},
      {{"--bus", "unix:path=/nonexistent/bus", "ptz", "x"}, 2, "not a camera address"},
  };
  for (const Case& c : kCases) {
    Result r = Ctl(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Ctl({"--help"}).code, 0);
  // --help succeeds and documents the exit codes.
  EXPECT_NE(Ctl({"--help"}).out.find("EXIT STATUS"), std::string::npos);

  // A camera that answers something else: the failure values, and the USB error.
  ASSERT_EQ(control_.Send("answer 5 wrong"), "ok");
  // Failures on the camera side give 1: a wrong answer shows as a missing PTZ report, while the
  // mode read gets a USB error.
  Result ptz = Ctl({"ptz", "5"});
  EXPECT_EQ(ptz.code, 1);
  EXPECT_NE(ptz.err.find("did not report its PTZ"), std::string::npos) << ptz.err;
  Result mode = Ctl({"mode", "5"});
  EXPECT_EQ(mode.code, 1);
  EXPECT_NE(mode.err.find("USB I/O error"), std::string::npos) << mode.err;
  // Restored so the daemon part of the test talks to a normal camera again.
  ASSERT_EQ(control_.Send("answer 5 normal"), "ok");

  // A daemon that does not answer at all.
  pid_t daemon = DaemonPid();
  // A stopped daemon never replies, so the 0.5 s timeout gives code 6; SIGCONT follows at once,
  // and the last call checks that the daemon answers again.
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  Result stuck = Ctl({"--timeout", "0.5", "hdr", "5"});
  kill(daemon, SIGCONT);
  EXPECT_EQ(stuck.code, 6) << stuck.err;
  EXPECT_EQ(Ctl({"hdr", "5"}).code, 0);
}

TEST_F(CameraCtlTest, ACallerOutsideTheGroupIsDeniedByThePolicy) {
  // setpriv can only switch users when run as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::ifstream in(Env("PELO_CAMERAD_POLICY_TEMPLATE"));
  std::string policy((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(policy.empty());
  // Every occurrence of the placeholder is replaced, not just the first.
  for (size_t at; (at = policy.find("@PELO_CAMERAD_DBUS_GROUP@")) != std::string::npos;) {
    policy.replace(at, std::strlen("@PELO_CAMERAD_DBUS_GROUP@"), "pelo-camera");
  }
  std::ofstream(dir_ + "/policy.conf") << policy;
  // This test's bus: strict, with the service's policy.
  monitor_.reset();
  kel::testing::PrivateBus::Options options;
  options.strict = true;
  options.policy_files = {dir_ + "/policy.conf"};
  bus_ = kel::testing::PrivateBus::Start(options);
  ASSERT_NE(bus_, nullptr);
  address_ = bus_->address();
  monitor_ = std::make_unique<camerad_testing::Child>(
      std::vector<std::string>{"gdbus", "monitor", "--address", address_, "--dest",
                               "ostrel.PeloUsbDeviceService"},
      std::vector<std::string>{}, true);
  // As in SetUp: the service has no owner yet, so the monitor is known to be watching before the
  // daemon starts.
  ASSERT_GE(monitor_->WaitForLine("does not have an owner"), 0);
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));

  // Runs the tool as nobody with no supplementary groups, so it is outside the group the policy
  // allows.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                           "--clear-groups", "--"};
  Result denied = Ctl({"list"}, nobody);
  EXPECT_EQ(denied.code, 5) << denied.err;
  EXPECT_NE(denied.err.find("permission denied"), std::string::npos) << denied.err;
  EXPECT_EQ(Ctl({"list"}).code, 0);  // root may
}

TEST_F(CameraCtlTest, AnUpdateIsFollowedToItsEnd) {
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  const std::string image = WriteImage("fw.img", 20000);
  // Standard output is a pipe, not a terminal, so the tool prints one line per status instead of a
  // bar.
  Result r = Ctl({"update", "5", image});
  EXPECT_EQ(r.code, 0) << r.err;
  // Not a terminal: a line per status.
  EXPECT_NE(r.out.find("StartTransfer 0%\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("InProgress"), std::string::npos) << r.out;
  // Size above 14 guards the substr, since "Succeeded 100%\n" is 15 characters.
  EXPECT_TRUE(r.out.size() > 14 && r.out.substr(r.out.size() - 15) == "Succeeded 100%\n") << r.out;
  EXPECT_NE(control_.Send("ota 5").find("verdict=5"), std::string::npos) << control_.Send("ota 5");

  // The camera then refuses to start an update, and the tool reports DeviceBusy with code 1.
  ASSERT_EQ(control_.Send("set 5 ota-start busy"), "ok");
  Result busy = Ctl({"update", "5", WriteImage("fw2.img", 20000)});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("update failed: DeviceBusy"), std::string::npos) << busy.err;
}

// What the terminal shows, after `command` was typed into a fresh tmux window.
class Terminal {
 public:
  // A session left with the same name is killed first; the new one is detached and 100 by 12
  // characters.
  explicit Terminal(const std::string& name) : name_(name) {
    camerad_testing::RunCommand("tmux kill-session -t " + name_ + " 2>/dev/null");
    camerad_testing::RunCommand("tmux new-session -d -s " + name_ + " -x 100 -y 12");
  }
  ~Terminal() { camerad_testing::RunCommand("tmux kill-session -t " + name_ + " 2>/dev/null"); }
  // Keys are wrapped in single quotes for the shell running tmux, so they must not contain one;
  // Enter follows.
  void Type(const std::string& keys) {
    camerad_testing::RunCommand("tmux send-keys -t " + name_ + " '" + keys + "' Enter");
  }
  // Sent unquoted, as a tmux key name such as C-c.
  void Key(const std::string& key) {
    camerad_testing::RunCommand("tmux send-keys -t " + name_ + " " + key);
  }
  std::string Screen() { return camerad_testing::RunCommand("tmux capture-pane -p -t " + name_); }
  // Waits for a line of the screen that matches, other than the command typed.
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream screen(Screen());
      for (std::string line; std::getline(screen, line);) {
        // A prefix match, so the typed command, where status= appears only after the command text,
        // does not count.
        if (line.rfind(text, 0) == 0) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string name_;
};

TEST_F(CameraCtlTest, TheProgressBarInATerminalAndCtrlCSkipsTheUpdate) {
  StartDaemon({"camera@5"});
  ASSERT_TRUE(WaitForCameras({{5, "Ai_Camera"}}));
  // The pid in the name keeps concurrent runs from sharing a tmux session.
  Terminal terminal("cameractl_" + std::to_string(getpid()));
  const std::string ctl = "DBUS_SYSTEM_BUS_ADDRESS=" + address_ + " " + Env("KEL_PELO_CAMERACTL");
  terminal.Type(ctl + " update 5 " + WriteImage("fw.img", 40000) + "; echo status=$?");
  ASSERT_TRUE(terminal.WaitFor("status=")) << terminal.Screen();
  const std::string screen = terminal.Screen();
  EXPECT_NE(screen.find("Succeeded          [##############################] 100%"),
            std::string::npos)
      << screen;
  // The first status= line seen must be the exit code 0 of the update.
  EXPECT_TRUE(terminal.WaitFor("status=0")) << screen;

  // A camera that never gives its verdict: the person gives up.
  ASSERT_EQ(control_.Send("set 5 firmware v9.9.9"), "ok");
  // With no verdict from the camera, the update stays at Verifying until interrupted.
  ASSERT_EQ(control_.Send("set 5 ota-verdict silent"), "ok");
  // Clearing the screen removes the earlier status=0, which WaitFor would otherwise find at once.
  terminal.Type("clear");
  terminal.Type(ctl + " update 5 " + WriteImage("fw2.img", 40000) + "; echo status=$?");
  ASSERT_TRUE(terminal.WaitFor("Verifying")) << terminal.Screen();
  // Ctrl-C delivers SIGINT to the tool in the foreground; the shell then prints 130.
  terminal.Key("C-c");
  ASSERT_TRUE(terminal.WaitFor("status=")) << terminal.Screen();
  EXPECT_TRUE(terminal.WaitFor("status=130")) << terminal.Screen();
  EXPECT_TRUE(terminal.WaitFor("interrupted: the update of camera 5 is skipped"))
      << terminal.Screen();
  // The interruption reaches the camera as a skip request, logged by the simulator.
  EXPECT_GE(sim_->WaitForLine("SkipUpgrade request recv"), 0);
}

}  // namespace
