// The private-bus and fake-power-manager programs as the demo uses them: the bus prints its
// address and goes away completely on SIGTERM; the fake answers and is driven over the bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "private_bus.h"

// Passed to posix_spawn so the children inherit DBUS_SYSTEM_BUS_ADDRESS as set by
// ScopedSystemBusAddress.
extern char** environ;

namespace {

// Starts argv with its standard output on a pipe; returns the pid.
pid_t Spawn(const std::vector<std::string>& argv, int* stdout_fd) {
  int fds[2];
  // Both ends are close-on-exec; only the copy dup2'd onto standard output reaches the child.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // A group of its own, so a failed test can take down whatever the program started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child's group id equal its pid, which is what kill(-pid) in
  // WaitForExit relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the write end lets ReadLine see end of file if the child dies before printing.
  close(fds[1]);
  *stdout_fd = fds[0];
  return pid;
}

// Reads one byte at a time until newline, end of file or error, so a child that dies silently
// yields an empty string.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Exit status, or -1 when the process is still running after timeout_ms.
int WaitForExit(pid_t pid, int timeout_ms) {
  // A pidfd becomes readable when the process exits, so poll waits up to timeout_ms without
  // looping.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p = {.fd = pidfd, .events = POLLIN, .revents = 0};
  int ready = poll(&p, 1, timeout_ms);
  close(pidfd);
  if (ready != 1) {
    // On timeout the whole group is killed with SIGKILL and reaped, so no child outlives the test.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal maps to 128 plus the signal, so an unhandled SIGTERM would give 143 rather
  // than the 0 these tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PrivateBusProgramTest, PrintsItsAddressAndLeavesNothingBehindOnSigterm) {
  int out = -1;
  // KEL_PRIVATE_BUS holds the path of the private-bus program.
  pid_t pid = Spawn({getenv("KEL_PRIVATE_BUS")}, &out);
  std::string address = ReadLine(out);
  close(out);
  // rfind with position 0 is a prefix test.
  ASSERT_EQ(address.rfind("unix:path=", 0), 0u) << address;
  std::string socket = address.substr(strlen("unix:path="));
  // Cuts at the first comma, so "unix:path=/d/system_bus_socket,guid=..." gives
  // "/d/system_bus_socket".
  socket = socket.substr(0, socket.find(','));
  struct stat st;
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  {
    // The connection is made and dropped inside this scope, so it is closed before SIGTERM is
    // sent.
    kel::testing::ScopedSystemBusAddress scoped(address);
    auto connection = sdbus::createSystemBusConnection();
    EXPECT_FALSE(connection->getUniqueName().empty());
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Exit status 0 means the program left sigwait and returned normally, running PrivateBus's
  // destructor. The stat below then confirms the socket is gone.
  EXPECT_EQ(WaitForExit(pid, 5000), 0);
  EXPECT_NE(stat(socket.c_str(), &st), 0) << "the bus directory is still there";
}

TEST(FakePowerManagerProgramTest, AnswersTheVolumeAndEmitsWhatItIsToldOverTheBus) {
  auto bus = kel::testing::PrivateBus::Start();
  ASSERT_TRUE(bus);
  // Set before Spawn so the fake-power-manager child connects to this private bus.
  kel::testing::ScopedSystemBusAddress scoped(bus->address());
  int out = -1;
  pid_t pid = Spawn({getenv("KEL_FAKE_POWER_MANAGER"), "25"}, &out);
  // The fake prints only after Start succeeded, name claim included, so the calls below find the
  // service.
  EXPECT_NE(ReadLine(out).find("serving org.chromium.PowerManager"), std::string::npos);
  close(out);

  // Signals arrive on this connection's own event-loop thread, so the handlers share signals with
  // the test thread under mutex.
  auto connection = sdbus::createSystemBusConnection();
  auto proxy =
      sdbus::createProxy(*connection, "org.chromium.PowerManager", "/org/chromium/PowerManager");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> signals;
  proxy->uponSignal("HdmiVolumeChanged")
      .onInterface("org.chromium.PowerManager")
      .call([&](int32_t v) {
        std::lock_guard<std::mutex> lock(mutex);
        signals.push_back("volume " + std::to_string(v));
        changed.notify_all();
      });
  proxy->uponSignal("HdmiMuteChanged").onInterface("org.chromium.PowerManager").call([&](bool m) {
    std::lock_guard<std::mutex> lock(mutex);
    signals.push_back(std::string("muted ") + (m ? "1" : "0"));
    changed.notify_all();
  });
  proxy->finishRegistration();
  connection->enterEventLoopAsync();

  // This proxy has a connection of its own, separate from the one receiving signals.
  auto control = sdbus::createProxy("org.chromium.PowerManager", "/org/chromium/PowerManager");
  int32_t volume = -1;
  control->callMethod("GetHdmiVolume")
      .onInterface("org.chromium.PowerManager")
      .storeResultsTo(volume);
  // 25 comes from the command-line argument given to the fake.
  EXPECT_EQ(volume, 25);
  // SetHdmiVolume stores 40 and emits HdmiVolumeChanged, so the next GetHdmiVolume answers 40.
  control->callMethod("SetHdmiVolume")
      .onInterface("kel.testing.FakePowerManager")
      .withArguments(int32_t{40});
  control->callMethod("SetHdmiMute")
      .onInterface("kel.testing.FakePowerManager")
      .withArguments(true);
  control->callMethod("GetHdmiVolume")
      .onInterface("org.chromium.PowerManager")
      .storeResultsTo(volume);
  EXPECT_EQ(volume, 40);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Signals are delivered asynchronously, so the test waits up to 5 seconds for both. It expects
    // them in the order the methods were called.
    EXPECT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return signals.size() >= 2; }));
    EXPECT_EQ(signals, (std::vector<std::string>{"volume 40", "muted 1"}));
  }
  // The event loop is stopped before the fake is sent SIGTERM.
  connection->leaveEventLoop();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitForExit(pid, 5000), 0);
}

}  // namespace
