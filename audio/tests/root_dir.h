#pragma once

// A directory laid out as a device's root for the service: it finds the platform's libraries by
// paths relative to its working directory ("vendor/lib64/hw/..."), as it does from "/".

#include <kel/testing/temp_dir.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace android::hardware::audio::V6_0::implementation::testing {

class RootDir {
 public:
  // Each pair: a path under the root and the file it links to.
  explicit RootDir(const std::vector<std::pair<std::string, std::string>>& links)
      : mDir("kel-audio-root-"), mPath(mDir.path()) {
    for (const auto& [where, target] : links) {
      const std::filesystem::path link = mPath / where;
      std::filesystem::create_directories(link.parent_path());
      std::filesystem::create_symlink(target, link);
    }
  }

  const std::filesystem::path& path() const { return mPath; }

 private:
  ::kel::testing::TempDir mDir;
  const std::filesystem::path mPath;
};

}  // namespace android::hardware::audio::V6_0::implementation::testing
