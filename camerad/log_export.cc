#include "log_export.h"

#include <base/logging.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#ifndef PELO_CAMERAD_GROUP
#define PELO_CAMERAD_GROUP "pelo-camera"
#endif

namespace {

constexpr int kStageStart = 0;
constexpr int kStageData = 1;
constexpr int kStageDone = 3;
constexpr mode_t kExportMode = 0640;

std::mutex g_settings_lock;
std::string g_directory = "/tmp";
std::string g_group = PELO_CAMERAD_GROUP;

std::string Directory() {
  std::lock_guard<std::mutex> lock(g_settings_lock);
  return g_directory;
}

// The service group's id, or none when the group does not exist here.
std::optional<gid_t> ExportGroup() {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(g_settings_lock);
    name = g_group;
  }
  std::vector<char> buffer(16384);
  group entry;
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

void WriteAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t written = write(fd, data.data() + at, data.size() - at);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // not reported: the size check at the end tells the camera side
    at += static_cast<size_t>(written);
  }
}

}  // namespace

std::string LogExportPath(bool camera) {
  return Directory() + (camera ? "/rv1126_c1.log" : "/rv1126_t1.tar");
}

int OpenLogExportFile(const std::string& path, bool truncate) {
  // O_NONBLOCK: a planted FIFO must not hold up USB event handling before it is refused.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                kExportMode);
  if (fd < 0) {
    LOG(ERROR) << "can not open log file " << path << ": " << std::strerror(errno);
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != geteuid()) {
    LOG(ERROR) << "log file " << path << " is not a regular file of this service; not written";
    close(fd);
    return -1;
  }
  std::optional<gid_t> group = ExportGroup();
  if (group && info.st_gid != *group && fchown(fd, static_cast<uid_t>(-1), *group) != 0) {
    LOG(WARNING) << "can not give log file " << path << " its group: " << std::strerror(errno);
  }
  if (fchmod(fd, kExportMode) != 0 || (truncate && ftruncate(fd, 0) != 0)) {
    LOG(ERROR) << "can not prepare log file " << path << ": " << std::strerror(errno);
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> LogFileReceiver::Receive(const pelo_usb::pb::LargeFile& file,
                                                    bool camera) {
  std::lock_guard<std::mutex> lock(lock_);
  switch (file.stage()) {
    case kStageStart: {
      log_path_ = LogExportPath(camera);
      log_size_ = file.size();
      LOG(INFO) << "log file xfer START, expecting log file size: " << file.size();
      int fd = OpenLogExportFile(log_path_, true);
      writable_ = fd >= 0;
      if (fd >= 0) close(fd);
      return std::nullopt;
    }
    case kStageData: {
      log_offset_ = file.chunk().offset();
      // Data before a start (or after a finished transfer) has nowhere to go.
      if (log_path_.empty() || !writable_) return std::nullopt;
      int fd = OpenLogExportFile(log_path_, false);
      if (fd < 0) return std::nullopt;
      WriteAll(fd, file.chunk().data());
      close(fd);
      return std::nullopt;
    }
    case kStageDone: {
      // A done with no transfer running (a repeated one) announces nothing.
      if (log_path_.empty()) return std::nullopt;
      if (log_offset_ != log_size_) {
        LOG(ERROR) << "log file xfer DONE, size mismatch!" << log_offset_ << "/" << log_size_;
        return std::nullopt;
      }
      // A path that was refused at the start (a planted link) must not be announced: a reader
      // would open whatever it points at.
      if (!writable_) {
        LOG(ERROR) << "log file xfer DONE, file not written: " << log_path_;
        return std::nullopt;
      }
      LOG(INFO) << "log file xfer DONE, successful!";
      std::string path;
      path.swap(log_path_);
      return path;
    }
    default:
      return std::nullopt;
  }
}

std::string LogFileReceiver::log_path() const {
  std::lock_guard<std::mutex> lock(lock_);
  return log_path_;
}

void SetLogExportDirectoryForTesting(const std::string& directory) {
  std::lock_guard<std::mutex> lock(g_settings_lock);
  g_directory = directory.empty() ? "/tmp" : directory;
}

void SetLogExportGroupForTesting(const std::string& group) {
  std::lock_guard<std::mutex> lock(g_settings_lock);
  g_group = group.empty() ? PELO_CAMERAD_GROUP : group;
}
