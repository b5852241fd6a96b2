#pragma once

// A directory laid out as a device's root for the service: it finds the platform's libraries by
// paths relative to its working directory ("vendor/lib64/hw/..."), as it does from "/".

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace android::hardware::audio::V6_0::implementation::testing {

class RootDir {
 public:
  // Each pair: a path under the root and the file it links to.
  explicit RootDir(const std::vector<std::pair<std::string, std::string>>& links) {
    char tmpl[] = "/tmp/kel-audio-root-XXXXXX";
    mPath = mkdtemp(tmpl);
    for (const auto& [where, target] : links) {
      const std::filesystem::path link = mPath / where;
      std::filesystem::create_directories(link.parent_path());
      std::filesystem::create_symlink(target, link);
    }
  }
  ~RootDir() { std::filesystem::remove_all(mPath); }
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

}  // namespace android::hardware::audio::V6_0::implementation::testing
