#pragma once

// Scheduling groups of the calling thread.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  SP_DEFAULT = -1,
  SP_BACKGROUND = 0,
  SP_FOREGROUND = 1,
  SP_SYSTEM = 2,
  SP_AUDIO_APP = 3,
  SP_AUDIO_SYS = 4,
  SP_TOP_APP = 5,
  SP_RT_APP = 6,
  SP_RESTRICTED = 7,
  SP_CNT,
  SP_MAX = SP_CNT - 1,
} SchedPolicy;

// Records the group of thread tid (0: the caller). There are no cgroups to move threads between
// here, so nothing else changes. 0, or -EINVAL for an unknown policy, -ESRCH for no such thread.
int set_sched_policy(int tid, SchedPolicy policy);
// The group last set for tid (SP_FOREGROUND when none was). 0 or a negative errno.
int get_sched_policy(int tid, SchedPolicy* policy);
// "fg", "bg", ... as the platform names the groups.
const char* get_sched_policy_name(SchedPolicy policy);

#ifdef __cplusplus
}
#endif
