// The Android tree's build of a deliverable compiles exactly what this build compiles: the srcs
// of the module KEL_BP_MODULE in KEL_BP_FILE are the sources KEL_BP_SOURCES (comma-separated).

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "blueprint.h"

namespace {

std::set<std::string> Split(const std::string& list) {
  std::set<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.insert(item);
  }
  return out;
}

TEST(AndroidBlueprintTest, ListsExactlyTheSourcesOfTheDeliverable) {
  const std::set<std::string> built = Split(KEL_BP_SOURCES);
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(kel::testing::BlueprintSources(KEL_BP_FILE, KEL_BP_MODULE), built) << KEL_BP_FILE;
}

}  // namespace
