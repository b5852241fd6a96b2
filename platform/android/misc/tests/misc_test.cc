#include <binder/ProcessState.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <processgroup/sched_policy.h>

#include <thread>

namespace {

TEST(SchedPolicyTest, RecordsPerThreadAndRejectsUnknown) {
  SchedPolicy policy;
  std::thread other([] {
    EXPECT_EQ(0, set_sched_policy(0, SP_BACKGROUND));
    SchedPolicy p;
    EXPECT_EQ(0, get_sched_policy(0, &p));
    EXPECT_EQ(SP_BACKGROUND, p);
  });
  other.join();
  EXPECT_EQ(0, set_sched_policy(0, SP_FOREGROUND));
  EXPECT_EQ(0, get_sched_policy(0, &policy));
  EXPECT_EQ(SP_FOREGROUND, policy);
  EXPECT_EQ(-EINVAL, set_sched_policy(0, static_cast<SchedPolicy>(42)));
  EXPECT_EQ(-ESRCH, set_sched_policy(0x3fffffff, SP_FOREGROUND));
  EXPECT_STREQ("fg", get_sched_policy_name(SP_FOREGROUND));
  EXPECT_STREQ("bg", get_sched_policy_name(SP_BACKGROUND));
}

TEST(ProcessStateTest, FirstDriverWinsAndObjectIsShared) {
  android::sp<android::ProcessState> ps = android::ProcessState::initWithDriver("/dev/vndbinder");
  ps->startThreadPool();
  EXPECT_EQ(ps.get(), android::ProcessState::self().get());
  EXPECT_EQ("/dev/vndbinder", android::ProcessState::self()->getDriverName());
  EXPECT_TRUE(android::ProcessState::self()->isThreadPoolStarted());
}

}  // namespace
