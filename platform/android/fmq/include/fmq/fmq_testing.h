#pragma once

// Test hooks of the fast message queue library.

#ifdef KEL_HIDE_STANDIN_EXTRAS
#error "a test hook of the stand-in: the platform has no such header"
#endif

namespace android::hardware::fmq_testing {

// false: event flags made from now on behave as on a kernel without membarrier (their wakes pay
// for a full fence, their waiters never look again before sleeping).
void SetProcessBarriersAvailable(bool available);

class ScopedNoProcessBarriers {
 public:
  ScopedNoProcessBarriers() { SetProcessBarriersAvailable(false); }
  ~ScopedNoProcessBarriers() { SetProcessBarriersAvailable(true); }
  ScopedNoProcessBarriers(const ScopedNoProcessBarriers&) = delete;
  ScopedNoProcessBarriers& operator=(const ScopedNoProcessBarriers&) = delete;
};

// Whether event flags made now over a queue's word use the process barriers.
bool ProcessBarriersInUse();

}  // namespace android::hardware::fmq_testing
