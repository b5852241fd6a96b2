// The receiving side of a camera's log export: the camera pushes its log file in pieces (start
// with the announced size, data pieces, done) and they are written to a fixed file under /tmp.
// /tmp is world-writable and the daemon runs as root, so the file is never reached through a
// link, must be a regular file of the daemon's own with a single name, and is readable only by
// root and the service's group.
#ifndef CAMERAD_LOG_EXPORT_H_
#define CAMERAD_LOG_EXPORT_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "pelo_usb.pb.h"

// "/tmp/rv1126_c1.log" for a camera, "/tmp/rv1126_t1.tar" for any other device.
std::string LogExportPath(bool camera);

// Opens the export file for writing: created with mode 0640 when missing, refused (-1, with an
// error line) when the path is a link or anything but a regular file of this process's user with
// one name; given the service's group and mode 0640; emptied when `truncate`, else appended to.
int OpenLogExportFile(const std::string& path, bool truncate);

// One camera's transfer in progress (log_path, log_size, log_offset). Safe from any thread.
class LogFileReceiver {
 public:
  // Handles one packet of the transfer. On a done whose last offset matches the announced size,
  // returns the finished file's path (and forgets the transfer).
  std::optional<std::string> Receive(const pelo_usb::pb::LargeFile& file, bool camera);

  std::string log_path() const;

 private:
  mutable std::mutex lock_;
  std::string log_path_;
  int32_t log_size_ = 0;
  int32_t log_offset_ = 0;
  // Whether the start could open the file; pieces go nowhere otherwise.
  bool writable_ = false;
};

// Test hooks: the directory the files go to (empty: /tmp) and the group they are given (empty:
// the group the build configured).
void SetLogExportDirectoryForTesting(const std::string& directory);
void SetLogExportGroupForTesting(const std::string& group);

#endif  // CAMERAD_LOG_EXPORT_H_
