// The simulator program as its clients meet it: the control socket answers every line, malformed
// ones with an error, and the programs it starts live no longer than it does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <kel/testing/process_end.h>

// `environ` is handed to posix_spawn so the simulator starts with the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Each test starts the binary named by KEL_CAMERA_SIM with its control socket in a fresh temporary
// directory. SetUp runs first, Start spawns and connects `fd_`, and only then does Send work.
class SimulatorProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* program = std::getenv("KEL_CAMERA_SIM");
    ASSERT_NE(program, nullptr);
    program_ = program;
    // mkdtemp fills in the XXXXXX in place, so the buffer must be writable. The socket lives
    // inside this directory, so TearDown's remove_all deletes it too.
    char dir[] = "/tmp/camera_sim_program_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/sim.sock";
  }

  // Tests that reap the simulator themselves set `pid_` to -1, so this SIGKILL and waitpid only
  // touch a simulator that is still this test's unreaped child.
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Spawns `program --socket <path> <extra...>` and then retries connect every 20 ms for up to 20
  // s. `fd_` ends either connected or -1.
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {program_, "--socket", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // `argv` points into the strings of `args`, so `args` must outlive the posix_spawn call.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // The socket appears once the testbed is up.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // Copying at most size-1 bytes into the zeroed address leaves its last byte as the
      // terminator. A longer path would be cut short.
      std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(20ms);
    }
    // FAIL() leaves only Start. Later Send calls then write to -1, fail, and get an empty reply.
    FAIL() << "no control socket";
  }

  // Reads one byte at a time up to the newline, so no part of a later reply is consumed. A short
  // write gives "", and end of stream returns whatever arrived; "list" gives, for example, "ok
  // 5:camera".
  std::string Send(const std::string& command) {
    std::string line = command + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string reply;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

  // Used for pids the simulator reports, which this process does not reap with waitpid.
  static bool WaitForEnd(pid_t pid) { return kel::testing::WaitForProcessEnd(pid, 20s); }

  std::string program_, dir_, socket_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Every malformed line must get a reply starting with "error ". Afterwards the same connection
// must still serve valid commands, and "quit" must end the process with status 0.
TEST_F(SimulatorProgramTest, MalformedCommandsGetAnErrorAndTheSimulatorServesOn) {
  Start({"--device", "camera@5"});
  const std::vector<std::string> malformed = {"raw 5 zz",
                                              "raw 5 abc",
                                              "raw 5 +1",
                                              "raw 5",
                                              "unplug 261",
                                              "unplug -3",
                                              "plug camera 300",
                                              "plug camera x",
                                              "event 5 x",
                                              "event 5",
                                              "temperature 5 9999999999",
                                              "stall 5 zz",
                                              "silent 5 maybe",
                                              "drop-off 5 0",
                                              "answer 5 late",
                                              "answer 5 loud",
                                              "set 5 hdr x",
                                              "set 5 ptz 1 2",
                                              "set 5 colour red",
                                              "short-out 5 0 4",
                                              "timeout-out 5 -1",
                                              "status x",
                                              "frobnicate",
                                              ""};
  for (const std::string& command : malformed) {
    std::string reply = Send(command);
    // rfind with position 0 is a starts-with test. The command and its reply are printed on
    // failure.
    EXPECT_EQ(reply.rfind("error ", 0), 0u) << command << " -> " << reply;
  }
  // Nothing wrapped onto the camera at 5 (261 is 5 + 256).
  EXPECT_EQ(Send("list"), "ok 5:camera");
  // The hex payload may mix upper and lower case.
  EXPECT_EQ(Send("raw 5 0a0B"), "ok");
  EXPECT_EQ(Send("set 5 ptz 1.5 0.2 -0.3"), "ok");
  EXPECT_NE(Send("settings 5").find("zoom=1.5 pan=0.2 tilt=-0.3"), std::string::npos);
  // "late" takes a number; "answer 5 late" without one was rejected above.
  EXPECT_EQ(Send("answer 5 late 250"), "ok");
  EXPECT_NE(Send("settings 5").find("answer=late"), std::string::npos);
  EXPECT_EQ(Send("quit"), "ok");
  int status = 0;
  // "quit" must end the process by itself. Clearing `pid_` stops TearDown from killing a pid that
  // has already been reaped.
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Everything after `--` is a program the simulator starts: "pid" reports that one, and "spawn"
// starts another.
TEST_F(SimulatorProgramTest, StartedProgramsAreTrackedAndDieWithTheSimulator) {
  Start({"--", "sleep", "600"});
  std::string first = Send("pid");
  ASSERT_EQ(first.rfind("ok ", 0), 0u);
  // atoi of the text after "ok " gives 0 for a non-numeric reply, which ASSERT_GT then catches.
  pid_t daemon = std::atoi(first.substr(3).c_str());
  ASSERT_GT(daemon, 0);
  std::string spawned = Send("spawn");
  ASSERT_EQ(spawned.rfind("ok ", 0), 0u);
  pid_t second = std::atoi(spawned.substr(3).c_str());
  EXPECT_EQ(Send("status " + std::to_string(second)), "ok running");
  // SIGTERM is signal 15, hence the expected "ok killed 15".
  kill(second, SIGTERM);
  ASSERT_TRUE(WaitForEnd(second));
  // The simulator reaps it on SIGCHLD; ask until it has.
  std::string status;
  for (int i = 0; i < 200 && (status = Send("status " + std::to_string(second))) == "ok running";
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, "ok killed 15");
  // pid 1 was never started by the simulator.
  EXPECT_EQ(Send("status 1"), "error unknown pid 1");

  // A simulator killed outright takes its programs with it.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_TRUE(WaitForEnd(daemon));
}

}  // namespace
