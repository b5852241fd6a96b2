#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kel::testing {

// The directory tests make their files under: $TMPDIR, else /tmp. The suite gives each folder's
// tests one of their own and checks that they leave it empty.
inline std::string TempBase() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A directory of a test's own under TempBase(), removed with all it holds when the object goes,
// also when the test fails. path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kel-test-") {
    std::string tmpl = TempBase() + "/" + prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points TMPDIR (for this process and those it starts) at another directory while it lives.
class ScopedTempBase {
 public:
  explicit ScopedTempBase(const std::string& dir) {
    if (const char* old = getenv("TMPDIR")) old_ = old, had_ = true;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTempBase() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ScopedTempBase(const ScopedTempBase&) = delete;
  ScopedTempBase& operator=(const ScopedTempBase&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace kel::testing
