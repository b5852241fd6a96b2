// Checks through LogCapture that the ALOG macros record tag, priority and formatted text, and that
// lines from other threads are captured and can be awaited. Also checks that a failed
// LOG_ALWAYS_FATAL_IF aborts with its message.
#define LOG_TAG "liblog_test"
#include <log/log.h>
#include <log/log_testing.h>

#include <gtest/gtest.h>

#include <thread>

using android::log_testing::LogCapture;

TEST(LibLog, MacrosCarryTagPriorityAndFormattedText) {
  LogCapture capture;
  ALOGV("v %d", 1);
  ALOGD("d %s", "two");
  ALOGI("i");
  ALOGW("w %.1f", 0.5);
  ALOGE("e %c", 'x');
  __android_log_print(ANDROID_LOG_INFO, "other", "x=%u", 7u);
  auto entries = capture.Find(LOG_TAG);
  // Five, not six: Find drops the line logged under the "other" tag.
  ASSERT_EQ(entries.size(), 5u);
  const struct {
    int priority;
    const char* text;
  } expected[] = {{ANDROID_LOG_VERBOSE, "v 1"},
                  {ANDROID_LOG_DEBUG, "d two"},
                  {ANDROID_LOG_INFO, "i"},
                  {ANDROID_LOG_WARN, "w 0.5"},
                  {ANDROID_LOG_ERROR, "e x"}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].priority, expected[i].priority);
    EXPECT_EQ(entries[i].text, expected[i].text);
  }
  EXPECT_TRUE(capture.Contains("other", ANDROID_LOG_INFO, "x=7"));
}

TEST(LibLog, CaptureSeesOtherThreadsAndCanWait) {
  LogCapture capture;
  std::thread t([] { ALOGI("from thread"); });
  // WaitFor succeeds even if the thread logged before the wait began.
  EXPECT_TRUE(capture.WaitFor(LOG_TAG, "from thread"));
  t.join();
  capture.Clear();
  EXPECT_TRUE(capture.Entries().empty());
}

TEST(LibLogDeathTest, FatalIfAbortsWithTheFailedCondition) {
  int answer = 41;
  // The message is matched on the child's stderr, so KEL_LOG_LEVEL must not be above
  // ANDROID_LOG_FATAL (7).
  EXPECT_DEATH(LOG_ALWAYS_FATAL_IF(answer != 42), "answer != 42");
  EXPECT_DEATH(LOG_ALWAYS_FATAL_IF(answer < 50, "too small: %d", answer), "too small: 41");
  LOG_ALWAYS_FATAL_IF(answer == 42);  // does not abort
}
