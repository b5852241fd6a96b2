// The Android tree's build of the service compiles exactly what this build compiles.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> Split(const std::string& list) {
  std::set<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.insert(item);
  }
  return out;
}

// The file names in the srcs list of the service's module.
std::set<std::string> BlueprintSources(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  const size_t srcs = content.find("srcs:");
  const size_t open = content.find('[', srcs);
  const size_t close = content.find(']', open);
  if (srcs == std::string::npos || open == std::string::npos || close == std::string::npos) {
    return {};
  }
  std::set<std::string> out;
  for (size_t q = content.find('"', open); q < close; q = content.find('"', q)) {
    const size_t end = content.find('"', q + 1);
    out.insert(content.substr(q + 1, end - q - 1));
    q = end + 1;
  }
  return out;
}

TEST(AndroidBlueprintTest, ListsExactlyTheSourcesOfTheService) {
  const std::set<std::string> built = Split(SERVICE_SOURCES);
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(BlueprintSources(ANDROID_BP), built);
}

}  // namespace
