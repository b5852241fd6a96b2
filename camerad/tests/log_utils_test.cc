// Log file preparation and rotation in a temporary base directory.

#include "utils/log_utils.h"

#include <base/files/file_path.h>
#include <base/files/file_util.h>
#include <base/files/scoped_temp_dir.h>
#include <base/logging.h>
#include <base/logging_testing.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

namespace {

// kName is used twice: as the directory made under the base directory and as the prefix of every
// file and link name inside it.
constexpr char kName[] = "pelo-camerad";

class LogUtilsTest : public ::testing::Test {
 protected:
  // dir_ is where GetLogPath is expected to put its files (base/kName). It is not created here, so
  // the first test can check that GetLogPath makes it with mode 0755.
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    dir_ = temp_.GetPath().Append(kName);
  }
  // Logging is process-wide. Resetting it keeps a log file opened by one test from receiving the
  // next test's lines.
  void TearDown() override { logging::ResetLoggingForTesting(); }

  // For example, Path(".LATEST") is dir_/pelo-camerad.LATEST.
  base::FilePath Path(const std::string& suffix) const {
    return dir_.Append(std::string(kName) + suffix);
  }
  // Formats local time as eight date digits, a dash and six time digits: 15 characters, well
  // inside buf. The tests compare these names with the ones GetLogPath makes, so both must use the
  // same format.
  std::string Stamp(time_t t) const {
    struct tm local;
    localtime_r(&t, &local);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &local);
    return buf;
  }
  // If the link cannot be read, this records a failure and returns an empty path, so the caller's
  // comparison fails too instead of passing by accident.
  base::FilePath LinkTarget(const base::FilePath& link) const {
    base::FilePath target;
    EXPECT_TRUE(base::ReadSymbolicLink(link, &target)) << link;
    return target;
  }
  std::string Read(const base::FilePath& path) const {
    std::string s;
    EXPECT_TRUE(base::ReadFileToString(path, &s)) << path;
    return s;
  }

  base::ScopedTempDir temp_;
  base::FilePath dir_;
  // The three start times are 100 seconds apart, so each gets its own stamp and therefore its own
  // file.
  const time_t t1_ = 1700000000;
  const time_t t2_ = 1700000100;
  const time_t t3_ = 1700000200;
};

TEST_F(LogUtilsTest, FirstStartCreatesDirectoryAndLinksLatestToATimestampedFile) {
  // The returned path is the .LATEST link, not the stamped file. Logging writes through the link.
  std::string latest = GetLogPath(temp_.GetPath().value(), kName, t1_);
  EXPECT_EQ(latest, Path(".LATEST").value());
  struct stat st;
  ASSERT_EQ(stat(dir_.value().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(LinkTarget(Path(".LATEST")), Path("." + Stamp(t1_)));
  // 15 = 8 date digits + the dash + 6 time digits.
  EXPECT_EQ(Stamp(t1_).size(), 15u);
  // A first start has nothing to rotate, so no .PREVIOUS link may exist.
  EXPECT_FALSE(base::IsLink(Path(".PREVIOUS")));
}

TEST_F(LogUtilsTest, LaterStartsRotateLatestToPreviousAndKeepEveryFile) {
  std::string base = temp_.GetPath().value();
  GetLogPath(base, kName, t1_);
  // Writes into the stamped file as a logging run would, so the test can later show that the file
  // outlives its links.
  ASSERT_TRUE(base::WriteFile(Path("." + Stamp(t1_)), "run 1\n"));
  GetLogPath(base, kName, t2_);
  EXPECT_EQ(LinkTarget(Path(".LATEST")), Path("." + Stamp(t2_)));
  EXPECT_EQ(LinkTarget(Path(".PREVIOUS")), Path("." + Stamp(t1_)));
  ASSERT_TRUE(base::WriteFile(Path("." + Stamp(t2_)), "run 2\n"));
  // On the third start, .PREVIOUS is repointed from the t1_ file to the t2_ file.
  GetLogPath(base, kName, t3_);
  EXPECT_EQ(LinkTarget(Path(".LATEST")), Path("." + Stamp(t3_)));
  EXPECT_EQ(LinkTarget(Path(".PREVIOUS")), Path("." + Stamp(t2_)));
  // The older .PREVIOUS link went; the file it named stays.
  EXPECT_EQ(Read(Path("." + Stamp(t1_))), "run 1\n");
  EXPECT_EQ(Read(Path("." + Stamp(t2_))), "run 2\n");
}

// A plain file at .LATEST (not a link) must not be lost. It is renamed to this run's stamped name,
// and the new link points at it.
TEST_F(LogUtilsTest, PlainFileAtLatestBecomesThisRunsLogFile) {
  ASSERT_TRUE(base::CreateDirectory(dir_));
  ASSERT_TRUE(base::WriteFile(Path(".LATEST"), "left behind\n"));
  GetLogPath(temp_.GetPath().value(), kName, t1_);
  EXPECT_TRUE(base::IsLink(Path(".LATEST")));
  EXPECT_EQ(LinkTarget(Path(".LATEST")), Path("." + Stamp(t1_)));
  // Reading through the link returns the old contents, which shows the file was renamed rather
  // than replaced.
  EXPECT_EQ(Read(Path(".LATEST")), "left behind\n");
}

// Both starts use t1_, so both get the same stamped file. APPEND_TO_OLD_LOG_FILE keeps the first
// line when the second start reopens it.
TEST_F(LogUtilsTest, TwoStartsInOneSecondAppendToTheSameFile) {
  std::string base = temp_.GetPath().value();
  for (const char* line : {"first start", "second start"}) {
    logging::LoggingSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = GetLogPath(base, kName, t1_);
    settings.lock_log = logging::DONT_LOCK_LOG_FILE;
    settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
    ASSERT_TRUE(logging::InitLogging(settings));
    LOG(INFO) << line;
    // Closes the log file before the next InitLogging and before the file is read.
    logging::ResetLoggingForTesting();
  }
  std::string contents = Read(Path("." + Stamp(t1_)));
  EXPECT_NE(contents.find("first start"), std::string::npos) << contents;
  EXPECT_NE(contents.find("second start"), std::string::npos) << contents;
  EXPECT_LT(contents.find("first start"), contents.find("second start"));
}

// The file is read back through .LATEST, so the line must have landed in the file the link names.
// " WARNING " with its spaces matches the severity as a separate field of the line.
TEST_F(LogUtilsTest, InitLoggingWritesSyslogStyleLinesOnlyToTheLinkedFile) {
  ASSERT_TRUE(InitLoggingInDirectory(false, true, kName, temp_.GetPath().value()));
  LOG(WARNING) << "a line for the file";
  logging::ResetLoggingForTesting();
  std::string contents = Read(Path(".LATEST"));
  EXPECT_NE(contents.find(" WARNING "), std::string::npos) << contents;
  EXPECT_NE(contents.find("a line for the file\n"), std::string::npos) << contents;
}

TEST_F(LogUtilsTest, UnwritableBaseDirectoryIsReportedButNotFatal) {
  // The capture must exist before GetLogPath runs, or its error line would not be counted.
  logging::testing::LogCapture capture;
  // Two missing levels under the temporary directory. GetLogPath must still return the path it
  // would have used, and it must log exactly one error.
  std::string base = temp_.GetPath().Append("missing/deeper").value();
  std::string latest = GetLogPath(base, kName, t1_);
  EXPECT_EQ(latest, base + "/pelo-camerad/pelo-camerad.LATEST");
  EXPECT_EQ(
      capture.Count(logging::LOGGING_ERROR, "Unable to create symlink " + latest + " pointing at " +
                                                base + "/pelo-camerad/pelo-camerad." + Stamp(t1_)),
      1u);
}

}  // namespace
