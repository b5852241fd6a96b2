/*
 * Checks child process launching: exit codes from WaitForExit, an invalid handle for a program
 * that cannot start, arguments passed without shell expansion, and gzip run on a temporary file.
 */
#include <base/files/file_util.h>
#include <base/files/scoped_temp_dir.h>
#include <base/process/launch.h>

#include <gtest/gtest.h>

namespace {

TEST(LaunchTest, ExitCodesOfChildren) {
  struct Case {
    std::vector<std::string> argv;
    int code;
  };
  // The self-killed shell is expected to report 128 + 15 = 143, the code for death by SIGTERM.
  const Case kCases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
  };
  for (const Case& c : kCases) {
    base::Process p = base::LaunchProcess(c.argv);
    ASSERT_TRUE(p.IsValid());
    int code = -1;
    ASSERT_TRUE(p.WaitForExit(&code));
    EXPECT_EQ(code, c.code) << c.argv.back();
    // A handle is expected to turn invalid once its exit has been collected.
    EXPECT_FALSE(p.IsValid());
  }
  EXPECT_FALSE(base::LaunchProcess({"/nonexistent/program"}).IsValid());
}

TEST(LaunchTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  std::string out;
  ASSERT_TRUE(base::GetAppOutput({"/bin/echo", "a b", "$HOME", "*"}, &out));
  EXPECT_EQ(out, "a b $HOME *\n");
}

TEST(LaunchTest, GzipDecompressesBesideTheInputAndKeepsIt) {
  base::ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  base::FilePath plain = dir.GetPath().Append("fw.img");
  ASSERT_TRUE(base::WriteFile(plain, "firmware"));
  base::Process zip = base::LaunchProcess({"/bin/gzip", plain.value()});
  int code = -1;
  ASSERT_TRUE(zip.WaitForExit(&code));
  ASSERT_EQ(code, 0);
  ASSERT_FALSE(base::PathExists(plain));
  // -d decompresses, -f forces and -k keeps the .gz, which the last check expects to remain.
  base::Process unzip = base::LaunchProcess({"/bin/gzip", "-dfk", plain.value() + ".gz"});
  ASSERT_TRUE(unzip.WaitForExit(&code));
  EXPECT_EQ(code, 0);
  std::string s;
  ASSERT_TRUE(base::ReadFileToString(plain, &s));
  EXPECT_EQ(s, "firmware");
  EXPECT_TRUE(base::PathExists(base::FilePath(plain.value() + ".gz")));
}

}  // namespace
