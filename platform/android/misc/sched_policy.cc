/*
 * Records a scheduling policy for each thread id in a process-wide map guarded by g_mutex. Setting
 * and reading both resolve tid 0 to the caller first, and both check that the thread exists under
 * /proc.
 */
#include <errno.h>
#include <processgroup/sched_policy.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
// Allocated on the heap and never destroyed, so calls made during process exit still find it.
std::map<pid_t, SchedPolicy>* g_policies = new std::map<pid_t, SchedPolicy>;

pid_t Resolve(int tid) { return tid == 0 ? static_cast<pid_t>(syscall(SYS_gettid)) : tid; }

// Looks among this process's threads first, then among all process ids.
bool Exists(pid_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0 ||
         access(("/proc/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

}  // namespace

extern "C" int set_sched_policy(int tid, SchedPolicy policy) {
  // The policy is checked before the thread, so a bad policy gives -EINVAL even for a thread that
  // does not exist.
  if (policy < SP_DEFAULT || policy > SP_MAX) return -EINVAL;
  pid_t t = Resolve(tid);
  if (!Exists(t)) return -ESRCH;
  std::lock_guard<std::mutex> lock(g_mutex);
  (*g_policies)[t] = policy == SP_DEFAULT ? SP_FOREGROUND : policy;
  return 0;
}

extern "C" int get_sched_policy(int tid, SchedPolicy* policy) {
  if (policy == nullptr) return -EINVAL;
  pid_t t = Resolve(tid);
  if (!Exists(t)) return -ESRCH;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_policies->find(t);
  *policy = it == g_policies->end() ? SP_FOREGROUND : it->second;
  return 0;
}

extern "C" const char* get_sched_policy_name(SchedPolicy policy) {
  // Indexed by policy value: SP_FOREGROUND (1) gives "fg". SP_DEFAULT and out-of-range values are
  // handled before the lookup.
  static const char* const kNames[] = {"bg", "fg", "  ", "aa", "as", "ta", "rt", "rs"};
  if (policy == SP_DEFAULT) return "";
  if (policy < SP_BACKGROUND || policy > SP_MAX) return "error";
  return kNames[policy];
}
