// The Android tree's build of the service compiles exactly what this build compiles.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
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
  std::smatch srcs;
  const std::string content = text.str();
  if (!std::regex_search(content, srcs, std::regex(R"(srcs:\s*\[([^\]]*)\])"))) return {};
  std::set<std::string> out;
  const std::string list = srcs[1];
  const std::regex quoted("\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

TEST(AndroidBlueprintTest, ListsExactlyTheSourcesOfTheService) {
  const std::set<std::string> built = Split(SERVICE_SOURCES);
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(BlueprintSources(ANDROID_BP), built);
}

}  // namespace
