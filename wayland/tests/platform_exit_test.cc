// A process may end while its platform is alive and the compositor keeps sending events: the
// exit must be clean every time. Each run starts the helper program on a connection of the
// reference compositor, floods its display thread with display information and insets, and lets
// it exit in the middle. KEL_EXIT_RUNS sets the number of runs (100 unless set, 20 in sanitizer
// builds).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_compositor.h"

extern char** environ;

namespace {

using kel::testing::HostCompositor;
using kel::testing::Request;
using kel::testing::WireArg;

constexpr int kChildSocketFd = 100;

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Starts the helper with the compositor's client end as its Wayland socket and its stderr in
// errors_path.
Child Spawn(int socket_fd, const std::string& errors_path) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, socket_fd, kChildSocketFd);
  std::vector<std::string> env_text = {"WAYLAND_SOCKET=" + std::to_string(kChildSocketFd),
                                       "KEL_LOG_LEVEL=6"};
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("WAYLAND_SOCKET=", 0) != 0 && entry.rfind("KEL_LOG_LEVEL=", 0) != 0) {
      env_text.push_back(entry);
    }
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(KEL_PLATFORM_EXIT_HELPER), nullptr};
  Child child;
  if (posix_spawn(&child.pid, KEL_PLATFORM_EXIT_HELPER, &actions, nullptr, argv, env.data()) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.stdin_fd = in[1];
  child.stdout_fd = out[0];
  return child;
}

bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PlatformExitTest, EndsCleanlyWithThePlatformAliveWhileEventsArrive) {
  const char* runs_env = getenv("KEL_EXIT_RUNS");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int default_runs = 20;  // a sanitized child takes about a second to start
#else
  const int default_runs = 100;
#endif
  const int runs = runs_env ? atoi(runs_env) : default_runs;
  const std::string errors_path = ::testing::TempDir() + "platform_exit_helper.stderr";
  HostCompositor compositor;
  for (int run = 0; run < runs; ++run) {
    const int socket_fd = compositor.ConnectClient();
    ASSERT_GE(socket_fd, 0);
    const int client = compositor.ClientCount() - 1;
    Child child = Spawn(socket_fd, errors_path);
    close(socket_fd);
    ASSERT_GT(child.pid, 0);
    std::string line;
    ASSERT_TRUE(ReadLine(child.stdout_fd, &line)) << FileText(errors_path);
    ASSERT_EQ(line, "ready");

    const uint32_t shell = compositor.BoundObject("zcr_remote_shell_v2", client);
    uint32_t output = 0;
    for (const Request& r : compositor.Requests("zcr_remote_shell_v2", "get_remote_output")) {
      if (r.client == client) output = r.args[0].Id();
    }
    std::atomic<bool> flooding{true};
    // In bursts, and at most so many events that they fit the connection's buffers even if the
    // child stops reading: a compositor drops a client that lets its events pile up.
    std::thread flood([&] {
      for (int32_t burst = 0; flooding && burst < 40; ++burst) {
        std::vector<HostCompositor::Event> events;
        for (int32_t n = 0; n < 50; ++n) {
          events.push_back(
              {shell,
               "display_info",
               {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(1920 + n % 7), WireArg::Int(1080),
                WireArg::Fixed(1.0), WireArg::Int(1), WireArg::Array({})}});
          events.push_back(
              {output,
               "insets",
               {WireArg::Int(0), WireArg::Int(n % 5), WireArg::Int(0), WireArg::Int(0)}});
        }
        if (!compositor.SendEvents(events, client)) break;  // the child is gone
      }
    });
    // The child ends at a different moment of the flood in each run.
    usleep(2000 * (run % 5));
    close(child.stdin_fd);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    flooding = false;
    flood.join();
    close(child.stdout_fd);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << run << ": status " << status << "\n"
        << FileText(errors_path);
  }
}

}  // namespace
