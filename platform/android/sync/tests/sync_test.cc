/*
 * Exercises sync-file fences backed by software timelines: each test creates timelines, places
 * fences on them at chosen points, advances the timeline with sw_sync_timeline_inc and checks the
 * fences through poll, sync_wait and sync_file_info. The fixture runs st::CollectClosed around
 * every test and compares live timelines, pending fences and open descriptors, so each test has to
 * close every descriptor it opens.
 */
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <poll.h>
#include <sync/sw_sync.h>
#include <sync/sync.h>
#include <sync/sync_testing.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace st = android::sync_testing;
using kel::testing::CountOpenFds;

// Polls with a zero timeout, so it reports the fence's current state without blocking; a signalled
// fence reads as POLLIN.
bool Readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int Status(int fd) {
  struct sync_file_info* info = sync_file_info(fd);
  // -1000 differs from every status the tests expect (0 pending, 1 signalled, -ENOENT), so a
  // failed lookup can never pass as one of them.
  if (info == nullptr) return -1000;
  int status = info->status;
  sync_file_info_free(info);
  return status;
}

uint64_t NowNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Monotonic nanoseconds, the same base the timestamp checks compare fence timestamps against.
  return t.tv_sec * 1000000000ULL + t.tv_nsec;
}

// Every test must leave the library holding nothing and the process its descriptors.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Collecting first keeps objects closed by earlier tests from skewing the baseline descriptor
    // count.
    st::CollectClosed();
    fds_before_ = CountOpenFds();
  }
  void TearDown() override {
    // Collecting before the checks lets objects that are closed but not yet reclaimed drop out of
    // the counts.
    st::CollectClosed();
    EXPECT_EQ(0u, st::LiveTimelines());
    EXPECT_EQ(0u, st::PendingFences());
    EXPECT_EQ(fds_before_, CountOpenFds());
  }
  int fds_before_ = 0;
};

TEST_F(SyncTest, FencesSignalInTimelineOrder) {
  int tl = sw_sync_timeline_create();
  ASSERT_GE(tl, 0);
  int f1 = sw_sync_fence_create(tl, "f1", 1);
  int f3 = sw_sync_fence_create(tl, "f3", 3);
  ASSERT_GE(f1, 0);
  ASSERT_GE(f3, 0);
  struct Step {
    unsigned inc;
    bool f1_signalled;
    bool f3_signalled;
  };
  // Each step increments, then checks. The timeline goes 0, 1, 2, 3, so f1 (point 1) signals from
  // the second step and f3 (point 3) only at the last.
  const Step steps[] = {{0, false, false}, {1, true, false}, {1, true, false}, {1, true, true}};
  for (const Step& s : steps) {
    ASSERT_EQ(0, sw_sync_timeline_inc(tl, s.inc));
    EXPECT_EQ(s.f1_signalled, Readable(f1));
    EXPECT_EQ(s.f3_signalled, Readable(f3));
    // A zero timeout makes sync_wait a poll: it returns 0 when signalled and -1 while pending.
    EXPECT_EQ(s.f1_signalled ? 0 : -1, sync_wait(f1, 0));
    EXPECT_EQ(s.f1_signalled ? 1 : 0, Status(f1));
    EXPECT_EQ(s.f3_signalled ? 1 : 0, Status(f3));
  }
  // A fence at or below the timeline's value is born signalled.
  int old = sw_sync_fence_create(tl, "old", 2);
  EXPECT_TRUE(Readable(old));
  close(old);
  close(f1);
  close(f3);
  close(tl);
}

TEST_F(SyncTest, WaitTimesOutWithEtimeAndWakesOnSignal) {
  int tl = sw_sync_timeline_create();
  int f = sw_sync_fence_create(tl, "f", 1);
  errno = 0;
  // Point 1 is never reached, so the 30 ms wait returns -1 with errno ETIME.
  EXPECT_EQ(-1, sync_wait(f, 30));
  EXPECT_EQ(ETIME, errno);
  // The signaller may run before or after the unbounded wait starts; either way sync_wait(f, -1)
  // must return 0 once point 1 is reached.
  std::thread signaller([&] { EXPECT_EQ(0, sw_sync_timeline_inc(tl, 1)); });
  EXPECT_EQ(0, sync_wait(f, -1));
  signaller.join();
  close(f);
  close(tl);

  errno = 0;
  EXPECT_EQ(-1, sync_wait(f, 0));  // closed descriptor
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, sync_wait(-1, -1));  // would otherwise wait for ever
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(SyncTest, InfoDescribesFenceAndPoints) {
  char comm[17] = {};
  // comm is zeroed and large enough for the name PR_GET_NAME writes; it is expected back as the
  // point's obj_name.
  prctl(PR_GET_NAME, comm);
  int tl = sw_sync_timeline_create();
  int f = sw_sync_fence_create(tl, "a fence name longer than thirty-two bytes", 1);
  struct sync_file_info* info = sync_file_info(f);
  ASSERT_NE(nullptr, info);
  // Names are kept to 32 bytes including their NUL, so the 41-character name is cut to its first
  // 31 characters.
  EXPECT_STREQ("a fence name longer than thirty", info->name);
  EXPECT_EQ(0, info->status);
  ASSERT_EQ(1u, info->num_fences);
  struct sync_fence_info* pt = sync_get_fence_info(info);
  EXPECT_STREQ("sw_sync", pt[0].driver_name);
  EXPECT_STREQ(comm, pt[0].obj_name);
  EXPECT_EQ(0, pt[0].status);
  // A pending point has no signal time yet, so its timestamp reads 0.
  EXPECT_EQ(0u, pt[0].timestamp_ns);
  sync_file_info_free(info);

  // Reading the clock on both sides of the increment bounds the timestamp recorded when the point
  // signals.
  uint64_t before = NowNs();
  sw_sync_timeline_inc(tl, 1);
  uint64_t after = NowNs();
  int dup_fd = dup(f);  // a duplicate is the same fence
  info = sync_file_info(dup_fd);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(1, info->status);
  EXPECT_GE(sync_get_fence_info(info)[0].timestamp_ns, before);
  EXPECT_LE(sync_get_fence_info(info)[0].timestamp_ns, after);
  EXPECT_EQ(1, sync_get_fence_info(info)[0].status);
  sync_file_info_free(info);

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  errno = 0;
  // A pipe is not a sync file, so the info lookup fails with EINVAL; timeline calls on a pipe, or
  // on a fence, also fail.
  EXPECT_EQ(nullptr, sync_file_info(fds[0]));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, sw_sync_timeline_inc(fds[0], 1));
  EXPECT_EQ(-1, sw_sync_fence_create(f, "not a timeline", 1));
  for (int fd : {fds[0], fds[1], dup_fd, f, tl}) close(fd);
}

TEST_F(SyncTest, MergeSignalsWhenAllInputsHave) {
  int a = sw_sync_timeline_create();
  int b = sw_sync_timeline_create();
  int fa = sw_sync_fence_create(a, "fa", 1);
  int fa2 = sw_sync_fence_create(a, "fa2", 2);
  int fb = sw_sync_fence_create(b, "fb", 1);
  // both spans timelines a and b and needs each at 1; self merges fa with itself and must come
  // back as a new descriptor; same_timeline joins points 1 and 2 of a.
  int both = sync_merge("both", fa, fb);
  int self = sync_merge("self", fa, fa);
  int same_timeline = sync_merge("same", fa, fa2);
  ASSERT_GE(both, 0);
  ASSERT_GE(self, 0);
  EXPECT_NE(fa, self);
  struct sync_file_info* info = sync_file_info(both);
  EXPECT_EQ(2u, info->num_fences);
  EXPECT_STREQ("both", info->name);
  sync_file_info_free(info);
  info = sync_file_info(same_timeline);  // one point per timeline, the later one
  EXPECT_EQ(1u, info->num_fences);
  sync_file_info_free(info);

  // a reaches 1: self depends only on a's point 1 and signals, while both still waits on b and
  // same_timeline waits on point 2.
  sw_sync_timeline_inc(a, 1);
  EXPECT_TRUE(Readable(self));
  EXPECT_FALSE(Readable(both));
  EXPECT_FALSE(Readable(same_timeline));
  sw_sync_timeline_inc(b, 1);
  EXPECT_TRUE(Readable(both));
  EXPECT_EQ(1, Status(both));
  sw_sync_timeline_inc(a, 1);
  EXPECT_TRUE(Readable(same_timeline));

  // Merging signalled fences yields a signalled fence.
  int late = sync_merge("late", both, self);
  EXPECT_TRUE(Readable(late));
  // An invalid input descriptor makes the merge fail with -1.
  EXPECT_EQ(-1, sync_merge("bad", fa, -1));
  for (int fd : {late, same_timeline, self, both, fb, fa2, fa, b, a}) close(fd);
}

TEST_F(SyncTest, ClosingTimelineSignalsPendingFencesWithError) {
  int tl = sw_sync_timeline_create();
  int f = sw_sync_fence_create(tl, "f", 5);
  // Starts at 1 so a waiter that never ran cannot pass as a success.
  int waiter_result = 1;
  // The 10000 ms bound keeps a waiter that is never woken from hanging the test.
  std::thread waiter([&] { waiter_result = sync_wait(f, 10000); });
  close(tl);  // plain close, no increment: the waiter notices on its own
  waiter.join();
  // The wait returns 0 even though point 5 was never reached; the error shows only in the status.
  EXPECT_EQ(0, waiter_result);
  EXPECT_TRUE(Readable(f));
  EXPECT_EQ(-ENOENT, Status(f));
  close(f);
}

// Each call looks at one busy timeline, in turn: however many there are, a closed one is noticed
// within as many calls, and its fence signals with the error.
TEST_F(SyncTest, ClosedTimelineAmongBusyOnesIsNoticedByTheCallsThatFollow) {
  // With 50 timelines and the middle one (25) closed, the loop stops after 100 calls, but the
  // error is expected within 50.
  constexpr int kBusy = 50;
  std::vector<int> timelines, fences;
  for (int i = 0; i < kBusy; ++i) {
    timelines.push_back(sw_sync_timeline_create());
    fences.push_back(sw_sync_fence_create(timelines.back(), "busy", 1));
  }
  const int closed = kBusy / 2;
  close(timelines[closed]);
  int calls = 0;
  while (Status(fences[closed]) == 0 && calls < 2 * kBusy) ++calls;  // each Status is a call
  EXPECT_EQ(-ENOENT, Status(fences[closed]));
  EXPECT_LE(calls, kBusy);
  for (int i = 0; i < kBusy; ++i) {
    if (i != closed) {
      // Noticing one closed timeline must leave the fences of the others pending.
      EXPECT_EQ(0, Status(fences[i])) << i;
      close(timelines[i]);
    }
    close(fences[i]);
  }
}

TEST_F(SyncTest, ClosedIdleTimelinesAreForgottenAsTheyPileUp) {
  // No collection runs before the check, so closed timelines have to be dropped during later
  // creation calls: 500 closes must leave fewer than 200 live.
  for (int i = 0; i < 500; ++i) close(sw_sync_timeline_create());
  EXPECT_LT(st::LiveTimelines(), 200u);
}

TEST_F(SyncTest, MissingDriverMakesTimelineCreationFail) {
  {
    st::ScopedSwSyncUnavailable unavailable;
    errno = 0;
    EXPECT_EQ(-1, sw_sync_timeline_create());
    EXPECT_EQ(ENOENT, errno);
  }
  int tl = sw_sync_timeline_create();
  EXPECT_GE(tl, 0);
  close(tl);
}

TEST_F(SyncTest, ForgottenFencesAreCollected) {
  int tl = sw_sync_timeline_create();
  // Point 1000 is never reached, so each of the 200 fences is still pending when it is closed.
  for (int i = 0; i < 200; ++i) close(sw_sync_fence_create(tl, "dropped", 1000));
  // Abandoned pending fences are released, without signalling anything the caller still holds.
  int kept = sw_sync_fence_create(tl, "kept", 1);
  st::CollectClosed();
  // Only kept remains, and it stays unsignalled until the timeline reaches 1.
  EXPECT_EQ(1u, st::PendingFences());
  EXPECT_FALSE(Readable(kept));
  sw_sync_timeline_inc(tl, 1);
  EXPECT_TRUE(Readable(kept));
  close(kept);
  close(tl);
}

TEST_F(SyncTest, ForkedChildSeesParentSignal) {
  int tl = sw_sync_timeline_create();
  int f = sw_sync_fence_create(tl, "shared", 1);
  int ready[2];
  // The child writes one byte once it runs, so the parent increments only after the child holds
  // its copied descriptors.
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds copies of everything; it must not keep the parent's fence pending.
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    // The exit code tells the parent what happened: 0 woken by the signal, 2 wait failed or timed
    // out, 3 handshake write failed.
    _exit(sync_wait(f, 10000) == 0 ? 0 : 2);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  sw_sync_timeline_inc(tl, 1);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  for (int fd : {ready[0], ready[1], f, tl}) close(fd);
}

TEST_F(SyncTest, ConcurrentCreateAdvanceAndWait) {
  int tl = sw_sync_timeline_create();
  constexpr int kFences = 300;
  std::atomic<int> created{0};
  std::thread advancer([&] {
    for (int point = 1; point <= kFences; ++point) {
      // Spins until the fence for this point exists, so every fence is created before the timeline
      // reaches its point and starts out pending.
      while (created.load() < point) {
      }
      EXPECT_EQ(0, sw_sync_timeline_inc(tl, 1));
    }
  });
  std::vector<int> fences;
  for (int point = 1; point <= kFences; ++point) {
    int f = sw_sync_fence_create(tl, "f", point);
    ASSERT_GE(f, 0);
    fences.push_back(f);
    // Stored only after the fence exists, which releases the advancer to reach this point.
    created.store(point);
  }
  for (int f : fences) {
    EXPECT_EQ(0, sync_wait(f, 10000));
    close(f);
  }
  advancer.join();
  close(tl);
}

}  // namespace
