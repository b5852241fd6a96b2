/*
 * Exercises String8 formatting and appending, the monotonic systemTime reading, the unit
 * conversions, the status_t values checked against errno, and RefBase lifetime through sp and wp.
 * The RefBase tests count hook calls and destructions with Tracked and Counters. They check that
 * an object is destroyed exactly once and that weak references stop promoting after destruction.
 * They also check that concurrent promotion and weak copying during the last strong release still
 * end in a single destruction.
 */
#include <gtest/gtest.h>
#include <time.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String8.h>
#include <utils/Timers.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace {

TEST(String8Test, AppendFormatGrowsAndKeepsEarlierText) {
  String8 s("name: ");
  EXPECT_EQ(OK, s.appendFormat("%s status: %d (%s)", "fence", 1, "signaled"));
  const std::string long_part(1000, 'x');
  // %*s with width 8 and an empty string pads eight spaces, and the 1000-character tail makes the
  // string grow well past its earlier size.
  s.appendFormat("\n%*spt %u %s", 8, "", 3u, long_part.c_str());
  const std::string expected = "name: fence status: 1 (signaled)\n        pt 3 " + long_part;
  EXPECT_EQ(expected, s.string());
  EXPECT_EQ(expected, s.c_str());
  EXPECT_EQ(expected.size(), s.size());
  // c_str must stay NUL-terminated exactly at size() after growth.
  EXPECT_EQ('\0', s.c_str()[s.size()]);
}

TEST(String8Test, FormatAppendAndCompare) {
  String8 a = String8::format("%s.%d.%d", "timeline", 7, 42);
  EXPECT_EQ(String8("timeline.7.42"), a);
  a += ".x";
  a.append(String8("y"));
  EXPECT_STREQ("timeline.7.42.xy", a.string());
  String8 empty;
  EXPECT_TRUE(empty.isEmpty());
  // Appending an empty result still reports OK and leaves the string empty.
  EXPECT_EQ(OK, empty.appendFormat("%s", ""));
  EXPECT_TRUE(empty.isEmpty());
}

TEST(TimersTest, MonotonicClockMatchesKernelClock) {
  struct timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  nsecs_t now = systemTime(SYSTEM_TIME_MONOTONIC);
  struct timespec after;
  clock_gettime(CLOCK_MONOTONIC, &after);
  // The reading must fall between two kernel clock readings taken around it, each converted at
  // 10^9 ns per second.
  EXPECT_GE(now, before.tv_sec * 1000000000LL + before.tv_nsec);
  EXPECT_LE(now, after.tv_sec * 1000000000LL + after.tv_nsec);
  EXPECT_EQ(1500, ns2ms(ms2ns(1500)));
}

TEST(ErrorsTest, ValuesMatchTheirErrnoCounterparts) {
  struct Case {
    status_t status;
    int32_t value;
  };
  const Case cases[] = {
      {OK, 0},
      {NO_ERROR, 0},
      {BAD_VALUE, -EINVAL},
      {NO_MEMORY, -ENOMEM},
      {NO_INIT, -ENODEV},
      {INVALID_OPERATION, -ENOSYS},
      {TIMED_OUT, -ETIMEDOUT},
      {WOULD_BLOCK, -EAGAIN},
      {NOT_ENOUGH_DATA, -ENODATA},
      {NAME_NOT_FOUND, -ENOENT},
      {DEAD_OBJECT, -EPIPE},
      {UNKNOWN_ERROR, INT32_MIN},
  };
  // Status codes are negated errno values, with UNKNOWN_ERROR at INT32_MIN.
  for (const Case& c : cases) EXPECT_EQ(c.value, c.status);
  EXPECT_EQ("TIMED_OUT", statusToString(TIMED_OUT));
}

// Atomic because the last release, and with it the destructor, can run on any worker thread in the
// concurrency test.
struct Counters {
  std::atomic<int> first_refs{0};
  std::atomic<int> last_strong{0};
  std::atomic<int> destroyed{0};
};

class Tracked : public RefBase {
 public:
  explicit Tracked(Counters* counters) : counters_(counters) {}
  ~Tracked() override { counters_->destroyed++; }
  int value = 5;

 protected:
  void onFirstRef() override { counters_->first_refs++; }
  void onLastStrongRef(const void*) override { counters_->last_strong++; }

 private:
  Counters* counters_;
};

TEST(RefBaseTest, LastStrongReferenceDestroysWithHooksOnce) {
  Counters c;
  {
    sp<Tracked> a = sp<Tracked>::make(&c);
    EXPECT_EQ(1, c.first_refs);
    EXPECT_EQ(1, a->getStrongCount());
    sp<Tracked> b = a;
    sp<RefBase> base = a;
    // Three strong references: a, b and base, the last one through the RefBase conversion.
    EXPECT_EQ(3, a->getStrongCount());
    b.clear();
    base = nullptr;
    // Only a remains, so the object is still alive.
    EXPECT_EQ(0, c.destroyed);
  }
  EXPECT_EQ(1, c.first_refs);
  EXPECT_EQ(1, c.last_strong);
  EXPECT_EQ(1, c.destroyed);
}

TEST(RefBaseTest, WeakPromotesOnlyWhileAlive) {
  Counters c;
  wp<Tracked> weak;
  {
    sp<Tracked> strong = sp<Tracked>::make(&c);
    weak = strong;
    sp<Tracked> promoted = weak.promote();
    ASSERT_NE(nullptr, promoted.get());
    EXPECT_EQ(5, promoted->value);
    // Promotion adds a strong reference while the object lives, hence 2.
    EXPECT_EQ(2, strong->getStrongCount());
  }
  EXPECT_EQ(1, c.destroyed);
  // The count block outlives the object; under ASan a use after free would show here.
  EXPECT_EQ(nullptr, weak.promote().get());
  wp<Tracked> copy = weak;
  EXPECT_EQ(nullptr, copy.promote().get());
}

TEST(RefBaseTest, ObjectNeverStronglyReferencedIsDeletedByItsOwner) {
  Counters c;
  // Created with new and never given to an sp, so at first only a weak reference exists.
  auto* raw = new Tracked(&c);
  {
    wp<Tracked> weak(raw);
    sp<Tracked> promoted = weak.promote();  // the first strong reference may come from a weak one
    EXPECT_EQ(1, c.first_refs);
  }
  // Dropping promoted, the only strong reference there was, destroys the object.
  EXPECT_EQ(1, c.destroyed);

  Counters d;
  auto* owned = new Tracked(&d);
  wp<Tracked> weak(owned);
  delete owned;  // explicit deletion while a weak reference remains
  // Promotion after explicit deletion must yield null.
  EXPECT_EQ(nullptr, weak.promote().get());
}

TEST(RefBaseTest, ConcurrentCopiesAndPromotionsDestroyExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    Counters c;
    sp<Tracked> strong = sp<Tracked>::make(&c);
    wp<Tracked> weak = strong;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop variable changes; everything else is shared by
      // reference and outlives the threads through the join below.
      threads.emplace_back([&, t] {
        // Spin until go, so all threads start together and overlap with strong.clear().
        while (!go) {
        }
        for (int i = 0; i < 200; ++i) {
          // Even threads promote; odd threads copy the weak reference and promote the copy.
          if (t % 2 == 0) {
            sp<Tracked> local = weak.promote();
            if (local) {
              EXPECT_EQ(5, local->value);
            }
          } else {
            wp<Tracked> local_weak = weak;
            local_weak.promote();
          }
        }
      });
    }
    go = true;
    strong.clear();
    for (auto& th : threads) th.join();
    // However the threads interleave, the object is destroyed once and the last-strong hook fires
    // once.
    EXPECT_EQ(1, c.destroyed);
    EXPECT_EQ(c.last_strong, 1);
  }
}

}  // namespace
}  // namespace android
