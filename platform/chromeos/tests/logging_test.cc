/*
 * Checks logging behavior a caller can observe: capture of messages by severity and text, also
 * from another thread; appending syslog-style lines to a file reached through a symbolic link;
 * failure when the file cannot be opened; and aborts on fatal logs and failed checks. The fixture
 * resets logging after each test so one test's destination never reaches the next.
 */
#include <base/files/file_util.h>
#include <base/files/scoped_temp_dir.h>
#include <base/logging.h>
#include <base/logging_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { logging::ResetLoggingForTesting(); }
};

TEST_F(LoggingTest, CaptureSeesSeverityAndTextWhateverTheDestination) {
  logging::testing::LogCapture capture;
  LOG(INFO) << "hello " << 42;
  LOG(WARNING) << "careful";
  LOG(ERROR) << "broken";
  EXPECT_TRUE(capture.Contains(logging::LOGGING_INFO, "hello 42"));
  EXPECT_TRUE(capture.Contains(logging::LOGGING_WARNING, "careful"));
  EXPECT_TRUE(capture.Contains(logging::LOGGING_ERROR, "broken"));
  EXPECT_FALSE(capture.Contains(logging::LOGGING_INFO, "broken"));
  std::thread other([] { LOG(INFO) << "from another thread"; });
  // WaitFor, not Contains: the other thread may not have logged yet, and the join comes after so
  // the thread ends while capture still exists.
  EXPECT_TRUE(capture.WaitFor("another thread"));
  other.join();
}

TEST_F(LoggingTest, FileDestinationAppendsSyslogStyleLinesThroughALink) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  base::FilePath file = dir.GetPath().Append("real.log");
  base::FilePath link = dir.GetPath().Append("app.LATEST");
  ASSERT_TRUE(base::WriteFile(file, "earlier line\n"));
  ASSERT_TRUE(base::CreateSymbolicLink(file, link));

  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file_path = link.value();
  settings.lock_log = logging::DONT_LOCK_LOG_FILE;
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  ASSERT_TRUE(logging::InitLogging(settings));
  LOG(WARNING) << "into the file";
  logging::ResetLoggingForTesting();

  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(file, &contents));
  // A match at position 0 means the file still starts with the earlier line, so the warning was
  // appended through the link.
  EXPECT_EQ(contents.rfind("earlier line\n", 0), 0u) << contents;
  // "<date>T<time>.<us><+hh:mm> WARNING <program>[<pid>]: [logging_test.cc(<line>)] <text>"
  std::string line = contents.substr(strlen("earlier line\n"));
  // %n is not counted in sscanf's return of 13; consumed marks where the message text starts.
  int year, month, day, hour, minute, second, micros, off_h, off_m, pid, source_line, consumed = 0;
  char sign;
  char program[64];
  ASSERT_EQ(sscanf(line.c_str(),
                   "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c%2d:%2d WARNING %63[^[][%d]: "
                   "[logging_test.cc(%d)] %n",
                   &year, &month, &day, &hour, &minute, &second, &micros, &sign, &off_h, &off_m,
                   program, &pid, &source_line, &consumed),
            13)
      << line;
  EXPECT_TRUE(sign == '+' || sign == '-');
  EXPECT_EQ(line.substr(10, 1), "T");
  // The date takes offsets 0-9, T sits at 10, the time 11-18, the dot 19 and microseconds 20-25,
  // so the zone sign lands at 26 only with exactly six digits.
  EXPECT_EQ(line.substr(26, 1), std::string(1, sign)) << "six-digit microseconds";
  EXPECT_EQ(line.substr(consumed), "into the file\n");
}

TEST_F(LoggingTest, UnopenableFileIsReported) {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file_path = "/nonexistent-dir/x.log";
  EXPECT_FALSE(logging::InitLogging(settings));
}

TEST(LoggingDeathTest, FatalAndFailedChecksAbortWithTheirMessage) {
  EXPECT_DEATH(LOG(FATAL) << "the end", "the end");
  int zero = 0;
  EXPECT_DEATH(CHECK(zero == 1) << "with detail", "Check failed: zero == 1. with detail");
}

}  // namespace
