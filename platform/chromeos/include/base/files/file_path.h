#pragma once

// A POSIX path held as a string, with the few manipulations the daemon needs.

#include <ostream>
#include <string>
#include <string_view>

namespace base {

class FilePath {
 public:
  using StringType = std::string;
  static constexpr char kSeparators[] = "/";
  static constexpr char kExtensionSeparator = '.';

  FilePath() = default;
  explicit FilePath(std::string_view path) : path_(path) {}

  const std::string& value() const { return path_; }
  bool empty() const { return path_.empty(); }
  bool IsAbsolute() const { return !path_.empty() && path_[0] == '/'; }

  // "/a/b" + "c" = "/a/b/c".
  FilePath Append(std::string_view component) const;
  FilePath Append(const FilePath& component) const { return Append(component.value()); }
  FilePath DirName() const;
  FilePath BaseName() const;
  // The last extension with its dot (".gz" for "fw.img.gz"), or empty.
  std::string FinalExtension() const;
  std::string Extension() const { return FinalExtension(); }
  FilePath RemoveFinalExtension() const;
  FilePath RemoveExtension() const { return RemoveFinalExtension(); }
  FilePath AddExtension(std::string_view extension) const;
  FilePath StripTrailingSeparators() const;

  bool operator==(const FilePath& other) const { return path_ == other.path_; }
  bool operator!=(const FilePath& other) const { return path_ != other.path_; }
  bool operator<(const FilePath& other) const { return path_ < other.path_; }

 private:
  std::string path_;
};

inline std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << path.value();
}

}  // namespace base
