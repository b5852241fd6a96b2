// Processes that keep every core busy while they live, as a build beside a benchmark does: a
// latency ratio is checked for meaning the same on a quiet and on a busy machine.
#ifndef BENCH_CPU_HOG_H_
#define BENCH_CPU_HOG_H_

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kel_bench {

class CpuHog {
 public:
  // One spinning process per online core unless told how many.
  explicit CpuHog(int processes = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))) {
    const pid_t parent = getpid();
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Only spins: nothing here may take a lock another thread of the parent held at the
        // fork. It goes with the benchmark even when that is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) __asm__ volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~CpuHog() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace kel_bench

#endif  // BENCH_CPU_HOG_H_
