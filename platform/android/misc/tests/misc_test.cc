/*
 * Tests that scheduling policies are kept per thread and validated, and that a thread's id reaches
 * the same entry as tid 0 does. Also tests that ProcessState is one shared object that keeps the
 * first driver it was given.
 */
#include <binder/ProcessState.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <processgroup/sched_policy.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace {

// Each thread has its own policy: one thread's setting changes no other's, whether a thread
// reads its own (tid 0) or another's by its id.
TEST(SchedPolicyTest, RecordsPerThreadAndRejectsUnknown) {
  std::promise<pid_t> otherSet;
  std::promise<void> mainSet;
  std::thread other([&] {
    EXPECT_EQ(0, set_sched_policy(0, SP_BACKGROUND));
    otherSet.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
    // Stays blocked so that its tid stays valid while the main thread reads and sets it.
    mainSet.get_future().wait();
    SchedPolicy p;
    EXPECT_EQ(0, get_sched_policy(0, &p));
    EXPECT_EQ(SP_BACKGROUND, p) << "the other thread's setting changed this one's";
  });
  const pid_t otherTid = otherSet.get_future().get();
  EXPECT_EQ(0, set_sched_policy(0, SP_FOREGROUND));
  SchedPolicy policy;
  EXPECT_EQ(0, get_sched_policy(0, &policy));
  EXPECT_EQ(SP_FOREGROUND, policy);
  EXPECT_EQ(0, get_sched_policy(otherTid, &policy));
  EXPECT_EQ(SP_BACKGROUND, policy);
  // Changing the other thread's policy must leave the main thread's FOREGROUND as it was.
  EXPECT_EQ(0, set_sched_policy(otherTid, SP_AUDIO_APP));
  EXPECT_EQ(0, get_sched_policy(0, &policy));
  EXPECT_EQ(SP_FOREGROUND, policy);
  // Restores BACKGROUND before releasing the other thread, whose final check expects that value.
  EXPECT_EQ(0, set_sched_policy(otherTid, SP_BACKGROUND));
  mainSet.set_value();
  other.join();
  EXPECT_EQ(-EINVAL, set_sched_policy(0, static_cast<SchedPolicy>(42)));
  // This id is above the kernel's largest possible pid (2^22), so no such thread can exist.
  EXPECT_EQ(-ESRCH, set_sched_policy(0x3fffffff, SP_FOREGROUND));
  EXPECT_STREQ("fg", get_sched_policy_name(SP_FOREGROUND));
  EXPECT_STREQ("bg", get_sched_policy_name(SP_BACKGROUND));
}

TEST(ProcessStateTest, FirstDriverWinsAndObjectIsShared) {
  // This must be the process's first ProcessState call; an earlier self() would have fixed the
  // driver to /dev/binder.
  android::sp<android::ProcessState> ps = android::ProcessState::initWithDriver("/dev/vndbinder");
  ps->startThreadPool();
  EXPECT_EQ(ps.get(), android::ProcessState::self().get());
  EXPECT_EQ("/dev/vndbinder", android::ProcessState::self()->getDriverName());
  EXPECT_TRUE(android::ProcessState::self()->isThreadPoolStarted());
}

}  // namespace
