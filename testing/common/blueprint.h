#pragma once

// Reading an Android.bp as the Android-tree checks need it.

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kel::testing {

// The quoted entries of the srcs list of the named module; the module ends at the first line
// that closes a top-level block.
inline std::set<std::string> BlueprintSources(const std::string& path, const std::string& module) {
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

}  // namespace kel::testing
