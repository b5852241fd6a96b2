#pragma once

// An owned file descriptor with the read and write calls the daemon uses.

#include <base/files/file_path.h>

#include <cstdint>

namespace base {

class File {
 public:
  enum Flags : uint32_t {
    FLAG_OPEN = 1 << 0,            // the file must exist
    FLAG_CREATE = 1 << 1,          // the file must not exist
    FLAG_OPEN_ALWAYS = 1 << 2,     // create when missing
    FLAG_CREATE_ALWAYS = 1 << 3,   // create or truncate
    FLAG_OPEN_TRUNCATED = 1 << 4,  // must exist; truncated
    FLAG_READ = 1 << 5,
    FLAG_WRITE = 1 << 6,
    FLAG_APPEND = 1 << 7,
  };

  File() = default;
  File(const FilePath& path, uint32_t flags);
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsValid() const { return fd_ >= 0; }
  int GetPlatformFile() const { return fd_; }
  // errno of a failed open, 0 otherwise.
  int error() const { return error_; }
  int64_t GetLength() const;
  // Each returns the bytes transferred or -1.
  int Read(int64_t offset, char* data, int size);
  int ReadAtCurrentPos(char* data, int size);
  int Write(int64_t offset, const char* data, int size);
  int WriteAtCurrentPos(const char* data, int size);
  void Close();

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace base
