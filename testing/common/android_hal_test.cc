// An interface package of the Android tree is built from its .hal files (hidl-gen makes its C++);
// this build uses headers of its own in their place. The two must declare the same: for the
// package in KEL_HAL_DIR (its Android.bp's hidl_interface module KEL_HAL_MODULE) and its headers
// in KEL_HAL_HEADERS, the .hal files in the folder are the module's srcs, each interface's
// methods are those of its header, and each struct's fields and enum's values are in types.h.
// (Whatever else the headers declare is the stand-ins' alone, hidden from the Android.bp
// compile checks by KEL_HIDE_STANDIN_EXTRAS.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blueprint.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Identifiers, numbers and single punctuation characters, without comments and preprocessor
// lines.
std::vector<std::string> Tokens(const std::string& source) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < source.size();) {
    const char c = source[i];
    if (source.compare(i, 2, "//") == 0 || (c == '#' && (i == 0 || source[i - 1] == '\n'))) {
      i = source.find('\n', i);
      if (i == std::string::npos) break;
    } else if (source.compare(i, 2, "/*") == 0) {
      i = source.find("*/", i);
      if (i == std::string::npos) break;
      i += 2;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = i;
      while (end < source.size() &&
             (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_')) {
        ++end;
      }
      tokens.push_back(source.substr(i, end - i));
      i = end;
    } else if (c == '"') {
      const size_t end = source.find('"', i + 1);
      tokens.push_back(source.substr(i, end - i + 1));
      i = end + 1;
    } else {
      tokens.push_back(std::string(1, c));
      ++i;
    }
  }
  return tokens;
}

bool IsIdentifier(const std::string& t) {
  return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

// The statements (split at `separator`) of the block opened by tokens[open] == "{", at its own
// depth; `end` is set to its closing "}".
std::vector<std::vector<std::string>> Block(const std::vector<std::string>& tokens, size_t open,
                                            const std::string& separator, size_t* end) {
  std::vector<std::vector<std::string>> statements(1);
  int depth = 0;
  for (size_t i = open; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "{" || t == "(" || t == "[") ++depth;
    if (t == "}" || t == ")" || t == "]") --depth;
    if (depth == 0) {
      *end = i;
      break;
    }
    if (i == open) continue;
    if (depth == 1 && t == separator) {
      statements.emplace_back();
    } else {
      statements.back().push_back(t);
    }
  }
  std::erase_if(statements, [](const auto& s) { return s.empty(); });
  return statements;
}

// What a package declares: interfaces with their methods, structs with their fields in order,
// enums with their values.
struct Declarations {
  std::map<std::string, std::set<std::string>> interfaces;
  std::map<std::string, std::vector<std::string>> structs;
  std::map<std::string, std::vector<std::string>> enums;
};

// The name a field statement declares: the last identifier before its initializer.
std::string FieldName(const std::vector<std::string>& statement) {
  std::string name;
  for (const std::string& t : statement) {
    if (t == "=") break;
    if (IsIdentifier(t)) name = t;
  }
  return name;
}

void ParseHal(const std::string& source, Declarations* d) {
  const auto tokens = Tokens(source);
  for (size_t i = 0; i + 2 < tokens.size(); ++i) {
    const std::string& kind = tokens[i];
    if (kind != "interface" && kind != "struct" && kind != "enum") continue;
    const std::string name = tokens[i + 1];
    size_t open = i + 2;
    while (open < tokens.size() && tokens[open] != "{") ++open;
    size_t end = open;
    if (kind == "interface") {
      for (const auto& s : Block(tokens, open, ";", &end)) {
        d->interfaces[name].insert(s[0] == "oneway" && s.size() > 1 ? s[1] : s[0]);
      }
    } else if (kind == "struct") {
      for (const auto& s : Block(tokens, open, ";", &end)) d->structs[name].push_back(FieldName(s));
    } else {
      for (const auto& s : Block(tokens, open, ",", &end)) d->enums[name].push_back(s[0]);
    }
    i = end;
  }
}

void ParseHeader(const std::string& source, Declarations* d) {
  const auto tokens = Tokens(source);
  for (size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (tokens[i] == "enum" && tokens[i + 1] == "class") {
      const std::string name = tokens[i + 2];
      size_t open = i + 3, end = open;
      while (open < tokens.size() && tokens[open] != "{" && tokens[open] != ";") ++open;
      if (open == tokens.size() || tokens[open] != "{") continue;
      for (const auto& s : Block(tokens, open, ",", &end)) d->enums[name].push_back(s[0]);
      i = end;
    } else if (tokens[i] == "struct" && IsIdentifier(tokens[i + 1])) {
      const std::string name = tokens[i + 1];
      size_t open = i + 2, end = open;
      while (open < tokens.size() && tokens[open] != "{" && tokens[open] != ";") ++open;
      if (open == tokens.size() || tokens[open] != "{") continue;
      const bool isInterface = name.size() > 1 && name[0] == 'I' && std::isupper(name[1]);
      for (const auto& s : Block(tokens, open, ";", &end)) {
        if (isInterface) {
          // ... virtual ::android::hardware::Return<...> name(...) = 0
          const auto method = std::find(s.begin(), s.end(), "virtual");
          for (auto k = method; k != s.end(); ++k) {
            if (*k == "(" && IsIdentifier(*(k - 1))) {
              d->interfaces[name].insert(*(k - 1));
              break;
            }
          }
        } else {
          d->structs[name].push_back(FieldName(s));
        }
      }
      i = end;
    }
  }
}

TEST(AndroidInterfacePackageTest, HeadersDeclareWhatTheHalFilesDo) {
  const fs::path dir = KEL_HAL_DIR;
  std::set<std::string> halFiles;
  Declarations hal, headers;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".hal") continue;
    halFiles.insert(e.path().filename());
    ParseHal(Read(e.path()), &hal);
  }
  ASSERT_FALSE(halFiles.empty()) << dir;
  EXPECT_EQ(kel::testing::BlueprintSources(dir / "Android.bp", KEL_HAL_MODULE), halFiles);
  for (const auto& e : fs::directory_iterator(KEL_HAL_HEADERS)) {
    if (e.path().extension() == ".h") ParseHeader(Read(e.path()), &headers);
  }
  EXPECT_FALSE(hal.interfaces.empty() && hal.structs.empty());
  for (const auto& [name, methods] : hal.interfaces) {
    EXPECT_EQ(headers.interfaces[name], methods) << "the methods of " << name;
  }
  for (const auto& [name, fields] : hal.structs) {
    EXPECT_EQ(headers.structs[name], fields) << "the fields of " << name;
  }
  for (const auto& [name, values] : hal.enums) {
    EXPECT_EQ(headers.enums[name], values) << "the values of " << name;
  }
}

}  // namespace
