// The service executable as its own process: start-up failures end it with -22 and no line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "devices_factory.h"
#include "root_dir.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

using testing::RootDir;

// Relative paths: the child changes into the root directory before exec, so each resolves inside
// the RootDir whose links each case builds.
constexpr char kEffects[] = "vendor/lib64/hw/android.hardware.audio.effect@6.0-impl.so";
constexpr char kSoundTrigger[] = "vendor/lib64/hw/android.hardware.soundtrigger@2.2-impl.so";

// status is the raw waitpid value, decoded with the WIF macros; stderrText is everything the
// service wrote to standard error.
struct Exit {
  int status;
  std::string stderrText;
};

// Runs the service in root until it exits by itself.
Exit RunServiceIn(const RootDir& root) {
  // Kept inside the root so every run writes its own file, read back only after the child has
  // exited.
  const std::string err = (root.path() / "stderr").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    // 127 marks a child that never started the service; it cannot pass for the 234 or the SIGABRT
    // the tests expect.
    if (chdir(root.path().c_str()) != 0) _exit(127);
    execl(SERVICE_BIN, SERVICE_BIN, nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::stringstream text;
  text << std::ifstream(err).rdbuf();
  return {status, text.str()};
}

// Each case links all but one of the three libraries and expects a quiet exit.
TEST(ServiceProcessTest, RegistrationFailuresExitWithMinus22AndSayNothing) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
  } cases[] = {
      {"no effects factory",
       {{DevicesFactory::kLegacyLibPath, DEFAULT_IMPL_LIB}, {kSoundTrigger, SOUND_TRIGGER_LIB}}},
      {"no sound trigger",
       {{DevicesFactory::kLegacyLibPath, DEFAULT_IMPL_LIB}, {kEffects, EFFECTS_LIB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RootDir root(c.links);
    const Exit e = RunServiceIn(root);
    ASSERT_TRUE(WIFEXITED(e.status)) << e.stderrText;
    // Exit codes keep only their low 8 bits, so -22 arrives as 234.
    EXPECT_EQ(WEXITSTATUS(e.status), static_cast<uint8_t>(-22));
    EXPECT_EQ(e.stderrText, "");
  }
}

TEST(ServiceProcessTest, MissingDefaultImplementationAbortsWithTheCondition) {
  RootDir root({{kEffects, EFFECTS_LIB}, {kSoundTrigger, SOUND_TRIGGER_LIB}});
  const Exit e = RunServiceIn(root);
  ASSERT_TRUE(WIFSIGNALED(e.status));
  EXPECT_EQ(WTERMSIG(e.status), SIGABRT);
  EXPECT_NE(e.stderrText.find("!mLegacyLib"), std::string::npos) << e.stderrText;
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
