// A firmware image file named by a D-Bus caller. The service runs as root, so it reads, sends,
// replaces and deletes such a file only where the caller itself could: the caller must be able to
// read the file and to write (delete entries in) its directory; root may do anything. The file is
// opened without following a symbolic link and must be a regular file; it is deleted only while
// its name still refers to the file that was opened.
#ifndef CAMERAD_FIRMWARE_IMAGE_H_
#define CAMERAD_FIRMWARE_IMAGE_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

struct DecompressResult;

class FirmwareImage {
 public:
  // A caller whose identity is unknown may do nothing.
  static constexpr uid_t kUnknownCaller = static_cast<uid_t>(-1);

  // Null, with an error line saying why, when the caller may not have the daemon use this file.
  static std::unique_ptr<FirmwareImage> Open(const std::string& path, uid_t caller);

  ~FirmwareImage();
  FirmwareImage(const FirmwareImage&) = delete;
  FirmwareImage& operator=(const FirmwareImage&) = delete;

  const std::string& path() const { return path_; }
  int64_t size() const { return size_; }
  // Reads on from the current position: the byte count, 0 at the end, negative on error.
  int64_t Read(char* buffer, size_t length);
  // Deletes the directory entry if it still names this very file (same device and inode).
  bool RemoveFile();
  bool SameFileAs(const FirmwareImage& other) const;

 private:
  FirmwareImage() = default;
  friend DecompressResult DecompressFirmwareImage(const std::string& path, uid_t caller);

  std::string path_;
  std::string name_;  // the entry in the directory dir_fd_ refers to
  int fd_ = -1;
  int dir_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t size_ = 0;
};

struct DecompressResult {
  // The decompressed file beside the input (its path is the input's without ".gz"); null on
  // failure.
  std::unique_ptr<FirmwareImage> output;
  // gzip's exit status for the same outcome: 0, or 1 when the input could not be decompressed.
  int error = 0;
};

// Decompresses a gzip image in-process into the file beside it, replacing an existing output (the
// entry is replaced, never written through) and keeping the input. When the input was opened but
// does not decompress, it is deleted.
DecompressResult DecompressFirmwareImage(const std::string& path, uid_t caller);

#endif  // CAMERAD_FIRMWARE_IMAGE_H_
