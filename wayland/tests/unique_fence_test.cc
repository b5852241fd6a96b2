/*
 * Tests UniqueFence and UniqueTimeline against the sw_sync driver: merging, duplicating, dumping
 * and waiting on fences, and a timeline that issues fences at consecutive points and signals them
 * as it advances. Fences that the wrappers did not make come from RawTimeline, which advances its
 * timeline by 1000 before closing so that its fences end up signalled. Each test checks that the
 * open descriptor count returns to where it started and reads what the wrappers logged under
 * "kel_sync_fence" and "kel_sync_timeline". ScopedSwSyncUnavailable makes the driver fail inside
 * its scope, so the failure paths can be reached.
 */
#include <android/log.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <log/log_testing.h>
#include <poll.h>
#include <sync/sw_sync.h>
#include <sync/sync.h>
#include <sync/sync_testing.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <kel/testing/fd_count.h>
#include "unique_fence.h"
#include "unique_timeline.h"

namespace peloos {
namespace {

using android::String8;
using android::log_testing::LogCapture;
using kel::testing::CountOpenFds;

bool Signalled(int fd) {
  // A zero timeout returns at once, and a sync fence reports POLLIN once it has signalled.
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

std::string ProcessName() {
  // PR_GET_NAME writes at most 16 bytes including the terminator, so the zeroed 17-byte buffer
  // always ends in NUL; the fence dump names its point's object after the process.
  char comm[17] = {};
  prctl(PR_GET_NAME, comm);
  return comm;
}

std::string Dump(const UniqueFence& fence) {
  String8 out;
  fence.GetDebugStateDump(out);
  return out.c_str();
}

// A raw timeline of the sync library, for fences the wrappers did not make.
class RawTimeline {
 public:
  RawTimeline() : fd_(sw_sync_timeline_create()) {}
  ~RawTimeline() {
    // Advancing far past the small points the tests use leaves every fence made here signalled
    // before the timeline closes.
    sw_sync_timeline_inc(fd_, 1000);
    close(fd_);
  }
  UniqueFence Fence(const char* name, unsigned point) {
    return UniqueFence(sw_sync_fence_create(fd_, name, point));
  }
  // A failing ASSERT returns only from Inc, not from the calling test.
  void Inc(unsigned n) { ASSERT_EQ(0, sw_sync_timeline_inc(fd_, n)); }

 private:
  int fd_;
};

class FenceTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = CountOpenFds(); }
  void TearDown() override { EXPECT_EQ(fds_before_, CountOpenFds()); }

  int fds_before_ = 0;
  LogCapture log_;
};

TEST_F(FenceTest, MergeAlwaysHandsBackANewDescriptor) {
  RawTimeline tl;
  UniqueFence a = tl.Fence("a", 1);
  UniqueFence b = tl.Fence("b", 2);
  UniqueFence empty;
  struct Case {
    const char* label;
    const UniqueFence& first;
    const UniqueFence& second;
  };
  const Case cases[] = {
      {"both", a, b}, {"first only", a, empty}, {"second only", empty, b}, {"same", a, a}};
  for (const Case& c : cases) {
    // Even when one input is empty, the merge is a new descriptor rather than the input itself.
    UniqueFence merged = UniqueFence::Merge("merged", c.first, c.second);
    ASSERT_TRUE(merged) << c.label;
    EXPECT_NE(a.Get(), merged.Get()) << c.label;
    EXPECT_NE(b.Get(), merged.Get()) << c.label;
    EXPECT_NE(std::string::npos, Dump(merged).find("name: merged status: 0 (active)")) << c.label;
  }
  // Two empty inputs give an empty fence, and that is not treated as an error.
  UniqueFence none = UniqueFence::Merge("none", empty, empty);
  EXPECT_FALSE(none);
  EXPECT_TRUE(log_.Entries().empty());  // nothing failed, nothing logged

  // A merge of both signals only once both inputs have.
  UniqueFence both = UniqueFence::Merge("both", a, b);
  UniqueFence only_b = UniqueFence::Merge("only b", empty, b);
  // The timeline is now at 1: a, at point 1, has signalled, but b, at point 2, has not.
  tl.Inc(1);
  EXPECT_FALSE(Signalled(both.Get()));
  EXPECT_FALSE(Signalled(only_b.Get()));
  tl.Inc(1);
  EXPECT_TRUE(Signalled(both.Get()));
  EXPECT_TRUE(Signalled(only_b.Get()));
}

TEST_F(FenceTest, FailedMergeIsLogged) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // A pipe's read end is not a fence, so the merge fails; not_a_fence closes the read end and the
  // write end is closed by hand.
  UniqueFence not_a_fence(fds[0]);
  UniqueFence merged = UniqueFence::Merge("bad", not_a_fence, UniqueFence());
  EXPECT_FALSE(merged);
  EXPECT_EQ(1u, log_.Count("kel_sync_fence", ANDROID_LOG_ERROR, "Failed to merge fences"));
  close(fds[1]);
}

TEST_F(FenceTest, DupIsANewDescriptorOfTheSameFence) {
  RawTimeline tl;
  UniqueFence fence = tl.Fence("dup me", 1);
  UniqueFence copy = fence.Dup();
  ASSERT_TRUE(copy);
  EXPECT_NE(fence.Get(), copy.Get());
  // Both descriptors refer to one fence, so their dumps match.
  EXPECT_EQ(Dump(fence), Dump(copy));
  tl.Inc(1);
  EXPECT_EQ(0, copy.Wait(0));
  fence.Reset();
  EXPECT_FALSE(fence);
  // Dup of an empty fence is empty.
  EXPECT_FALSE(UniqueFence().Dup());
}

TEST_F(FenceTest, DebugDumpAppendsFenceAndPoints) {
  RawTimeline tl;
  UniqueFence fence = tl.Fence("dumped", 1);
  String8 out("prefix|");
  fence.GetDebugStateDump(out);
  const std::string comm = ProcessName();
  // The dump gives the fence's name and status, then one line per point; an active point's
  // timestamp is 0.
  EXPECT_EQ("prefix|name: dumped status: 0 (active)\n        pt 0 driver: sw_sync obj: " + comm +
                ": status: 0(active) timestamp: 0",
            std::string(out.c_str()));

  tl.Inc(1);
  std::string signalled = Dump(fence);
  EXPECT_EQ(0u,
            signalled.find("name: dumped status: 1 (signaled)\n        pt 0 driver: sw_sync obj: " +
                           comm + ": status: 1(signaled) timestamp: "));
  // Once signalled, the point carries a real timestamp.
  EXPECT_EQ(std::string::npos, signalled.find("timestamp: 0"));

  String8 none;
  UniqueFence().GetDebugStateDump(none);
  EXPECT_STREQ("no debug info available", none.c_str());
}

TEST_F(FenceTest, WaitWithTimeoutReturnsTheSyncWaitResult) {
  RawTimeline tl;
  UniqueFence fence = tl.Fence("f", 1);
  // errno is cleared so that the check reads what Wait set.
  errno = 0;
  // A fence that is still pending makes the zero timeout fail with ETIME.
  EXPECT_EQ(-1, fence.Wait(0));
  EXPECT_EQ(ETIME, errno);
  std::thread signaller([&] { tl.Inc(1); });
  // -1 waits with no limit.
  EXPECT_EQ(0, fence.Wait(-1));  // signals well within two seconds: no warning
  signaller.join();
  EXPECT_EQ(0u, log_.Find("kel_sync_fence").size());
  errno = 0;
  // An empty fence holds -1, so sync_wait fails with EINVAL.
  EXPECT_EQ(-1, UniqueFence().Wait(-1));  // not a descriptor: fails at once, no warning either
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0u, log_.Find("kel_sync_fence").size());
}

TEST_F(FenceTest, LongWaitWarnsOnceWithDumpAndKeepsWaiting) {
  RawTimeline tl;
  UniqueFence fence = tl.Fence("slow", 1);
  // The warning names the descriptor, the 2000 ms mark and the dump taken while the fence was
  // still active.
  const std::string expected =
      "Waited on fence " + std::to_string(fence.Get()) + " for 2000 ms. " + Dump(fence);
  std::thread signaller([&] {
    // Signal only once the warning is out, so the wait has passed two seconds.
    EXPECT_TRUE(log_.WaitFor("kel_sync_fence", "Waited on fence", std::chrono::seconds(20)));
    tl.Inc(1);
  });
  EXPECT_EQ(0, fence.Wait(-1));
  signaller.join();
  // The wait goes on after the warning but warns only once.
  EXPECT_EQ(1u, log_.Count("kel_sync_fence", ANDROID_LOG_WARN, expected));
  EXPECT_EQ(1u, log_.Entries().size());
}

class TimelineTest : public FenceTest {};

TEST_F(TimelineTest, FencesAreIssuedAtConsecutivePointsAndSignalInOrder) {
  // Arguments are base name, id and starting point; the three fences take points 1, 2 and 3.
  UniqueTimeline timeline("layer", 7, 0);
  UniqueFence f1(timeline.CreateNextTimelineFence());
  UniqueFence f2(timeline.CreateNextTimelineFence());
  UniqueFence f3(timeline.CreateNextTimelineFence());
  ASSERT_TRUE(f1 && f2 && f3);
  struct Step {
    int point;
    bool s1, s2, s3;
  };
  // Repeating a point or asking for a lower one leaves the timeline where it is and still returns
  // 0; point 3 signals all three.
  const Step steps[] = {
      {0, false, false, false}, {1, true, false, false}, {1, true, false, false},
      {0, true, false, false},  {3, true, true, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(0, timeline.IncreaseTimelineToPoint(s.point));
    EXPECT_EQ(s.s1, Signalled(f1.Get())) << s.point;
    EXPECT_EQ(s.s2, Signalled(f2.Get())) << s.point;
    EXPECT_EQ(s.s3, Signalled(f3.Get())) << s.point;
  }
  // Going back does not move the timeline: the next fence (point 4) stays pending.
  EXPECT_EQ(0, timeline.IncreaseTimelineToPoint(2));
  UniqueFence f4(timeline.CreateNextTimelineFence());
  EXPECT_FALSE(Signalled(f4.Get()));
  EXPECT_EQ(0, timeline.IncreaseTimelineToPoint(4));
  EXPECT_TRUE(Signalled(f4.Get()));
  EXPECT_EQ(0u, log_.Find("kel_sync_timeline", ANDROID_LOG_ERROR).size());
}

TEST_F(TimelineTest, NameAndCreationLog) {
  UniqueTimeline timeline("layer", 12, 0);
  UniqueFence fence(timeline.CreateNextTimelineFence());
  // Fences carry the timeline's name: base name, id and timeline descriptor.
  std::string dump = Dump(fence);
  ASSERT_EQ(0u, dump.find("name: layer.12."));
  // Skips the 6 characters of "name: " and keeps the rest up to " status".
  std::string name = dump.substr(6, dump.find(" status") - 6);
  EXPECT_EQ(1u, log_.Count("kel_sync_timeline", ANDROID_LOG_DEBUG, "create a timeline " + name));
  // The last part of the name is the timeline's descriptor, which differs from the fence's.
  int timeline_fd = std::stoi(name.substr(std::string("layer.12.").size()));
  EXPECT_NE(fence.Get(), timeline_fd);
  EXPECT_EQ(0, timeline.IncreaseTimelineToPoint(1));
}

TEST_F(TimelineTest, InitialPointOffsetsTheFirstFence) {
  // Starting at 5, the first fence is at point 6.
  UniqueTimeline timeline("offset", 1, 5);
  UniqueFence f6(timeline.CreateNextTimelineFence());
  EXPECT_EQ(0, timeline.IncreaseTimelineToPoint(5));
  EXPECT_FALSE(Signalled(f6.Get()));
  EXPECT_EQ(0, timeline.IncreaseTimelineToPoint(6));
  EXPECT_TRUE(Signalled(f6.Get()));
}

TEST_F(TimelineTest, DestructionSignalsEveryIssuedFence) {
  UniqueFence f1, f2, f3;
  {
    UniqueTimeline timeline("dying", 3, 0);
    f1 = UniqueFence(timeline.CreateNextTimelineFence());
    f2 = UniqueFence(timeline.CreateNextTimelineFence());
    f3 = UniqueFence(timeline.CreateNextTimelineFence());
    EXPECT_EQ(0, timeline.IncreaseTimelineToPoint(1));
    // f3 is still pending when the timeline is destroyed.
    EXPECT_FALSE(Signalled(f3.Get()));
  }
  // Signalled by advancing, not by the release of a closed timeline (which reports an error).
  for (const UniqueFence* f : {&f1, &f2, &f3}) {
    EXPECT_TRUE(Signalled(f->Get()));
    EXPECT_NE(std::string::npos, Dump(*f).find("status: 1 (signaled)"));
  }
  EXPECT_EQ(0u, log_.Find("kel_sync_timeline", ANDROID_LOG_ERROR).size());
}

TEST_F(TimelineTest, FailedCreationLeavesAnEmptyTimelineThatNeverAdvances) {
  {
    android::sync_testing::ScopedSwSyncUnavailable no_driver;
    UniqueTimeline timeline("broken", 1, 0);
    EXPECT_EQ(1u,
              log_.Count("kel_sync_timeline", ANDROID_LOG_ERROR, "Failed to create a timeline."));
    EXPECT_EQ(0u, log_.Find("kel_sync_timeline", ANDROID_LOG_DEBUG).size());
    // With no timeline, fence creation returns a value that is not positive.
    EXPECT_LE(timeline.CreateNextTimelineFence(), 0);
    EXPECT_LE(timeline.CreateNextTimelineFence(), 0);
    // Cleared so that the check below sees only what the destructor logs.
    log_.Clear();
  }
  // Had the failed creations advanced the counter, destruction would have tried to signal them.
  EXPECT_EQ(0u, log_.CountContaining("kel_sync_timeline", "Failed to increment sync timeline"));

  android::sync_testing::ScopedSwSyncUnavailable no_driver;
  UniqueTimeline timeline("broken", 2, 0);
  // Advancing a timeline that was never created fails with -1 and logs.
  EXPECT_EQ(-1, timeline.IncreaseTimelineToPoint(1));
  EXPECT_EQ(1u, log_.Count("kel_sync_timeline", ANDROID_LOG_ERROR,
                           "Failed to increment sync timeline -1"));
  // The failed advance left the signalled point alone: the same request fails again.
  EXPECT_EQ(-1, timeline.IncreaseTimelineToPoint(1));
}

}  // namespace
}  // namespace peloos
