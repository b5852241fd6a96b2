// The Android tree's build of a deliverable compiles exactly what this build compiles: the srcs
// of the module KEL_BP_MODULE in KEL_BP_FILE are the sources KEL_BP_SOURCES (comma-separated).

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

// The quoted entries of the srcs list of the named module; the module ends at the first line
// that closes a top-level block.
std::set<std::string> BlueprintSources(const std::string& path, const std::string& module) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  const size_t name = content.find("name: \"" + module + "\"");
  if (name == std::string::npos) return {};
  const size_t end = content.find("\n}", name);
  const size_t srcs = content.find("srcs:", name);
  if (srcs == std::string::npos || srcs > end) return {};
  const size_t open = content.find('[', srcs);
  const size_t close = content.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return {};
  std::set<std::string> out;
  for (size_t q = content.find('"', open); q < close; q = content.find('"', q)) {
    const size_t quoteEnd = content.find('"', q + 1);
    out.insert(content.substr(q + 1, quoteEnd - q - 1));
    q = quoteEnd + 1;
  }
  return out;
}

TEST(AndroidBlueprintTest, ListsExactlyTheSourcesOfTheDeliverable) {
  const std::set<std::string> built = Split(KEL_BP_SOURCES);
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(BlueprintSources(KEL_BP_FILE, KEL_BP_MODULE), built) << KEL_BP_FILE;
}

}  // namespace
