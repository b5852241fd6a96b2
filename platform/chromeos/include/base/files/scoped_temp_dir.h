#pragma once

// A temporary directory removed with everything in it when this object goes away.

#include <base/files/file_path.h>

namespace base {

class ScopedTempDir {
 public:
  ScopedTempDir() = default;
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  bool CreateUniqueTempDir();
  bool Delete();
  bool IsValid() const { return !path_.empty(); }
  const FilePath& GetPath() const { return path_; }

 private:
  FilePath path_;
};

}  // namespace base
