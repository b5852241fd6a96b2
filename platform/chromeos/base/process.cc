/*
 * Launches child processes with posix_spawn and reaps them through Process, which owns one pid and
 * waits for it on destruction or move-assignment. LaunchProcess and GetAppOutput both go through
 * Spawn, which passes the parent's environment plus options.environment and gives the child
 * default signal handling. GetAppOutput also points the child's stdout at a pipe, reads it to end
 * of file, then waits for the exit code. StringPrintf formats in two vsnprintf passes, first
 * measuring and then writing.
 */
#include <base/logging.h>
#include <base/process/launch.h>
#include <base/process/process.h>
#include <base/strings/stringprintf.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

extern char** environ;

namespace base {

// A live Process going out of scope blocks until its child exits, so the child is reaped rather
// than left as a zombie.
Process::~Process() {
  if (IsValid()) {
    int ignored;
    WaitForExit(&ignored);
  }
}

Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// Any child already held is reaped before taking the other's pid; the source is left at -1, so its
// own destructor does nothing.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (IsValid()) {
      int ignored;
      WaitForExit(&ignored);
    }
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

bool Process::WaitForExit(int* exit_code) {
  if (!IsValid()) return false;
  int status = 0;
  pid_t r;
  // waitpid is retried when a signal interrupts it.
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // The pid is cleared even when the wait fails, so the object becomes invalid and a second
  // WaitForExit returns false.
  pid_ = -1;
  if (r < 0) return false;
  // A child killed by a signal reports 128 plus the signal number, e.g. SIGKILL (9) gives 137.
  if (WIFEXITED(status)) {
    *exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    *exit_code = 128 + WTERMSIG(status);
  } else {
    *exit_code = -1;
  }
  return true;
}

// Returns false when there is no child or kill fails; it does not wait for the child to exit.
bool Process::Terminate(int signal) { return IsValid() && kill(pid_, signal) == 0; }

namespace {

Process Spawn(const std::vector<std::string>& argv, const LaunchOptions& options, int stdout_fd) {
  // An empty argv gives an invalid Process without spawning anything.
  if (argv.empty()) return Process();
  std::vector<char*> args;
  // The pointers point into argv's strings, so argv must stay alive until posix_spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  // Extra variables from options.environment come after all inherited ones.
  for (char** e = environ; e && *e; ++e) env.push_back(*e);
  for (const std::string& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  // The child starts with default signal handling, whatever this process blocks or catches.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  int err = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    LOG(ERROR) << "Unable to start " << argv[0] << ": " << strerror(err);
    return Process();
  }
  return Process(pid);
}

}  // namespace

Process LaunchProcess(const std::vector<std::string>& argv, const LaunchOptions& options) {
  return Spawn(argv, options, -1);
}

bool GetAppOutput(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the copy that dup2 places on stdout
  // survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  Process process = Spawn(argv, LaunchOptions(), fds[1]);
  // The parent's write end must be closed now, otherwise read would never see end of file while
  // the child runs.
  close(fds[1]);
  if (!process.IsValid()) {
    close(fds[0]);
    return false;
  }
  output->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, once every writer has closed the pipe; a read error also ends the loop.
    if (n <= 0) break;
    output->append(buf, n);
  }
  close(fds[0]);
  int code = -1;
  // Succeeds only if the wait worked and the child exited with 0; output keeps whatever was read
  // either way.
  return process.WaitForExit(&code) && code == 0;
}

std::string StringPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  // The first pass only measures, on a copy, because a va_list is used up by one vsnprintf and ap
  // is still needed for the second pass.
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // One extra byte for the NUL that vsnprintf writes, trimmed afterwards: "%d" with 42 gives n =
    // 2, a 3-byte buffer, then "42". A zero or negative n leaves the string empty.
    out.resize(n + 1);
    vsnprintf(out.data(), n + 1, format, ap);
    out.resize(n);
  }
  va_end(ap);
  return out;
}

}  // namespace base
