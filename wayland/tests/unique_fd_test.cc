/*
 * Tests UniqueFd, the owner of one descriptor: Dup and GetUnowned duplicate it but pass negative
 * values through, and moves, Release and Reset close exactly the descriptor that is owned. Failed
 * closes and failed duplications are logged under "kel_sync_fd". The file defines its own dup,
 * which is found ahead of libc's, so tests can count the library's calls and make the next call
 * fail with a chosen errno. Each test compares the open descriptor count in SetUp and TearDown to
 * catch leaks.
 */
#include "unique_fd.h"

#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log_testing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <kel/testing/fd_count.h>

namespace {

// Counts every call that reaches the interposed dup.
std::atomic<int> g_dup_calls{0};
// When not zero, the errno that the next dup call fails with.
std::atomic<int> g_fail_dup_with{0};

}  // namespace

// Interposes dup() for the library, to count calls and to make one fail on demand.
extern "C" int dup(int fd) {
  using DupFn = int (*)(int);
  // RTLD_NEXT finds the next dup after this one, which is libc's; being static, the lookup runs
  // once.
  static DupFn real = reinterpret_cast<DupFn>(dlsym(RTLD_NEXT, "dup"));
  ++g_dup_calls;
  // exchange reads the request and clears it, so each setting fails exactly one call.
  if (int e = g_fail_dup_with.exchange(0)) {
    errno = e;
    return -1;
  }
  return real(fd);
}

namespace peloos {
namespace {

using android::log_testing::LogCapture;
using kel::testing::CountOpenFds;

// F_GETFD returns -1 for a number that is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Matching inode and device mean that both descriptors refer to the same file, which is what a dup
// gives.
bool SameFile(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
         sa.st_dev == sb.st_dev;
}

// A descriptor number that is certainly not open.
int ClosedFdNumber() {
  // The number that open returned is free again once closed, and it stays free while the test
  // opens nothing else.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

class UniqueFdTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = CountOpenFds(); }
  void TearDown() override { EXPECT_EQ(fds_before_, CountOpenFds()); }

  int fds_before_ = 0;
  LogCapture log_;
};

TEST_F(UniqueFdTest, InvalidValuesAreCopiedWithoutCallingDup) {
  for (int invalid : {-1, -5}) {
    UniqueFd fd(invalid);
    int calls = g_dup_calls;
    // A negative value is handed back as it is, and the count below proves that dup was never
    // called.
    EXPECT_EQ(invalid, fd.Dup().Get());
    EXPECT_EQ(invalid, fd.GetUnowned());
    EXPECT_EQ(calls, g_dup_calls) << invalid;
    EXPECT_FALSE(fd);
    // Gives up the value, so the destructor does not close it.
    fd.Release();
  }
  EXPECT_EQ(-1, UniqueFd().Get());
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(UniqueFdTest, DupAndGetUnownedNeverReturnTheHeldDescriptor) {
  UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  int calls = g_dup_calls;
  UniqueFd copy = fd.Dup();
  int unowned = fd.GetUnowned();
  // One call each for Dup and GetUnowned.
  EXPECT_EQ(calls + 2, g_dup_calls);  // the interposer sees the library's calls
  EXPECT_NE(fd.Get(), copy.Get());
  EXPECT_NE(fd.Get(), unowned);
  EXPECT_NE(copy.Get(), unowned);
  EXPECT_TRUE(SameFile(fd.Get(), copy.Get()));
  EXPECT_TRUE(SameFile(fd.Get(), unowned));
  // GetUnowned's descriptor belongs to the caller.
  close(unowned);
}

TEST_F(UniqueFdTest, OwnershipTransfersCloseExactlyWhatWasOwned) {
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_EQ(-1, first.Get());
    EXPECT_EQ(a, moved.Get());
    UniqueFd other(b);
    other = std::move(moved);  // closes b, takes a
    EXPECT_FALSE(IsOpen(b));
    EXPECT_EQ(-1, moved.Get());
    EXPECT_EQ(a, other.Get());
    // The descriptor survives moving into itself rather than being closed.
    other = std::move(other);  // self-move keeps the descriptor
    EXPECT_TRUE(IsOpen(a));
    int released = other.Release();
    EXPECT_EQ(a, released);
    EXPECT_FALSE(other);
  }
  EXPECT_TRUE(IsOpen(a));  // released, so not closed
  UniqueFd holder(a);
  int c = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Reset closes the old descriptor a before taking c.
  holder.Reset(c);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_EQ(c, holder.Get());
  holder.Reset();
  EXPECT_FALSE(IsOpen(c));
  EXPECT_TRUE(log_.Entries().empty());
}

TEST_F(UniqueFdTest, FailedCloseIsLoggedOnEveryClosingPath) {
  struct Case {
    const char* path;
    std::function<void(int bad)> run;
  };
  const Case cases[] = {
      {"destructor", [](int bad) { UniqueFd fd(bad); }},
      {"move assignment",
       [](int bad) {
         UniqueFd fd(bad);
         // Assigning an empty UniqueFd closes the old number, which is one of the three closing
         // paths.
         fd = UniqueFd();
         EXPECT_EQ(-1, fd.Get());
       }},
      {"reset",
       [](int bad) {
         UniqueFd fd(bad);
         fd.Reset();
         EXPECT_EQ(-1, fd.Get());
       }},
  };
  for (const Case& c : cases) {
    log_.Clear();
    // Each path is given a number that is not open, so its close fails and is logged exactly once.
    c.run(ClosedFdNumber());
    EXPECT_EQ(1u, log_.Count("kel_sync_fd", ANDROID_LOG_ERROR, "Error closing UniqueFd")) << c.path;
    EXPECT_EQ(1u, log_.Entries().size()) << c.path;
  }
}

TEST_F(UniqueFdTest, FailedDupIsLoggedAndYieldsMinusOne) {
  UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  g_fail_dup_with = EMFILE;
  UniqueFd copy = fd.Dup();
  EXPECT_EQ(-1, copy.Get());
  // Set again, because the failed Dup cleared it.
  g_fail_dup_with = EMFILE;
  EXPECT_EQ(-1, fd.GetUnowned());
  EXPECT_EQ(2u, log_.Count("kel_sync_fd", ANDROID_LOG_ERROR, "Error duplicating UniqueFd"));
  // A descriptor that is not open fails the same way.
  UniqueFd stale(ClosedFdNumber());
  EXPECT_EQ(-1, stale.GetUnowned());
  EXPECT_EQ(3u, log_.Count("kel_sync_fd", ANDROID_LOG_ERROR, "Error duplicating UniqueFd"));
  // Released so that the destructor does not close a number that is not open, which would log
  // again.
  stale.Release();
  EXPECT_TRUE(fd);
}

}  // namespace
}  // namespace peloos
