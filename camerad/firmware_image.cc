/*
 * Opens a file named by a caller from a root process, but only after checking the caller's own
 * rights from the file's mode bits, owner and group. It holds a directory descriptor so that every
 * later read, rename and delete acts in the directory that was checked. FirmwareImage::Open does
 * the checks and records device and inode, and RemoveFile and SameFileAs compare against them.
 * DecompressFirmwareImage opens the input through Open and inflates it with zlib into a fresh
 * hidden entry. It then copies the input's owner and mode and renames the entry over the output
 * name.
 */
#include "firmware_image.h"

#include <base/logging.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kInflateBuffer = 64 * 1024;

// The caller's primary and supplementary groups.
std::vector<gid_t> GroupsOf(uid_t uid) {
  // A fixed buffer for getpwuid_r. An unknown uid or a failed lookup yields no groups, so only the
  // others bits then apply.
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  int count = 32;
  std::vector<gid_t> groups(count);
  // getgrouplist returns -1 when the vector is too small and sets count to the number it needs, so
  // the loop grows the vector and tries again.
  while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
  }
  groups.resize(count);
  return groups;
}

// Whether the caller has every access in `mask` (bits of R_OK, W_OK, X_OK), as the kernel decides
// for an unprivileged process.
bool CallerMay(const struct stat& info, uid_t caller, int mask) {
  if (caller == 0) return true;
  if (caller == FirmwareImage::kUnknownCaller) return false;
  // As in the kernel, the owner class decides outright and an owner never falls back to the group
  // or others bits. Example: mode 0640 owned by the caller gives (0640>>6)&7 = 6, which holds R_OK
  // (4) but not W_OK|X_OK (3).
  int shift = 0;  // others
  if (info.st_uid == caller) {
    shift = 6;
  } else {
    std::vector<gid_t> groups = GroupsOf(caller);
    if (std::find(groups.begin(), groups.end(), info.st_gid) != groups.end()) shift = 3;
  }
  return ((info.st_mode >> shift) & mask) == static_cast<unsigned>(mask);
}

// Whether the caller could delete or replace `entry` in `dir` (write and search on the directory;
// in a sticky directory only its own files or in its own directory).
bool CallerMayRemove(const struct stat& dir, const struct stat* entry, uid_t caller) {
  if (caller == 0) return true;
  if (!CallerMay(dir, caller, W_OK | X_OK)) return false;
  // Sticky bit: a caller removing someone else's entry passes only if it owns the directory. A
  // null entry skips this test.
  if ((dir.st_mode & S_ISVTX) && entry && entry->st_uid != caller && dir.st_uid != caller) {
    return false;
  }
  return true;
}

// Whether the caller can search every directory above and including the one open as dir_fd.
bool CallerMayReach(int dir_fd, uid_t caller) {
  if (caller == 0) return true;
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", dir_fd);
  char target[PATH_MAX];
  // readlink does not terminate the string, so the returned length is used to build it; one byte
  // of the buffer is kept spare.
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length <= 0) return false;
  std::string path(target, static_cast<size_t>(length));
  if (path[0] != '/') return false;
  struct stat info;
  if (stat("/", &info) != 0 || !CallerMay(info, caller, X_OK)) return false;
  // Checks search rights on each prefix in turn: for "/a/b" it stats "/a" and then "/a/b", after
  // "/" above.
  for (size_t start = 1; start < path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    if (stat(path.substr(0, end).c_str(), &info) != 0 || !CallerMay(info, caller, X_OK)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Examples: "fw.bin" gives "." and "fw.bin"; "/fw.bin" gives "/" and "fw.bin"; "/tmp/" gives
// "/tmp" and an empty name, which Open rejects.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin.
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// A fresh entry for the decompressed data, beside the output; renamed over it once complete.
int CreateTemporary(int dir_fd, const std::string& name, std::string* temporary) {
  // The process id and a process-wide counter keep the names apart, but O_EXCL decides. Only a
  // clash (EEXIST) is retried, at most 100 times. Example: name fw.bin, process 1234 and counter 7
  // give .fw.bin.1234.7.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
    int fd = openat(dir_fd, temporary->c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Inflates every gzip member of in_fd into out_fd; false on anything that is not a whole gzip
// stream.
bool Inflate(int in_fd, int out_fd) {
  // gzclose_r closes the descriptor that gzdopen was given, so a duplicate is handed over and
  // in_fd stays open for its owner. The duplicate shares the file offset.
  int fd = dup(in_fd);
  if (fd < 0) return false;
  gzFile in = gzdopen(fd, "rb");
  if (!in) {
    close(fd);
    return false;
  }
  // zlib takes a buffer size only before the first read.
  gzbuffer(in, kInflateBuffer);
  std::vector<char> buffer(kInflateBuffer);
  bool ok = true;
  for (;;) {
    int count = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (count < 0) {
      ok = false;
      break;
    }
    // zlib passes data that is not gzip through unchanged; gzip refuses it.
    if (gzdirect(in)) {
      ok = false;
      break;
    }
    if (count == 0) break;
    if (!WriteAll(out_fd, buffer.data(), static_cast<size_t>(count))) {
      ok = false;
      break;
    }
  }
  // A truncated stream shows only here.
  if (gzclose_r(in) != Z_OK) ok = false;
  return ok;
}

}  // namespace

std::unique_ptr<FirmwareImage> FirmwareImage::Open(const std::string& path, uid_t caller) {
  if (path.empty()) return nullptr;
  std::string dir, name;
  SplitPath(path, &dir, &name);
  // A path that ends in a slash, or that names . or .., has no entry to open or delete.
  if (name.empty() || name == "." || name == "..") return nullptr;
  std::unique_ptr<FirmwareImage> image(new FirmwareImage());
  image->path_ = path;
  image->name_ = name;
  // O_PATH holds the directory itself, and the openat, fstatat, renameat and unlinkat calls on
  // this image all go through it.
  image->dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (image->dir_fd_ < 0) return nullptr;
  // Non-blocking: a FIFO planted at the path must not hold the runner before it is refused.
  image->fd_ = openat(image->dir_fd_, name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // O_NOFOLLOW turns a symbolic link in the last component into ELOOP. Other open failures return
  // without a log line.
  if (image->fd_ < 0) {
    if (errno == ELOOP) LOG(ERROR) << "firmware image " << path << " is a symbolic link; refused";
    return nullptr;
  }
  struct stat info, dir_info;
  if (fstat(image->fd_, &info) != 0 || fstat(image->dir_fd_, &dir_info) != 0) return nullptr;
  if (!S_ISREG(info.st_mode)) {
    LOG(ERROR) << "firmware image " << path << " is not a regular file; refused";
    return nullptr;
  }
  // The caller must be able to read the file, remove it from its directory and reach that
  // directory from the root.
  if (!CallerMay(info, caller, R_OK) || !CallerMayRemove(dir_info, &info, caller) ||
      !CallerMayReach(image->dir_fd_, caller)) {
    LOG(ERROR) << "firmware image " << path << " is not readable and removable by the caller (uid "
               << static_cast<long>(static_cast<int>(caller)) << "); refused";
    return nullptr;
  }
  // The transfer header and the chunk offsets carry 32-bit sizes.
  if (info.st_size > INT32_MAX) {
    LOG(ERROR) << "firmware image " << path << " is larger than a camera can take; refused";
    return nullptr;
  }
  // Blocking mode is restored for the reads that follow, now that the file is known to be regular.
  fcntl(image->fd_, F_SETFL, fcntl(image->fd_, F_GETFL) & ~O_NONBLOCK);
  // Device and inode identify the opened file for RemoveFile and SameFileAs, even if its name is
  // later reused.
  image->dev_ = info.st_dev;
  image->ino_ = info.st_ino;
  image->size_ = info.st_size;
  return image;
}

FirmwareImage::~FirmwareImage() {
  if (fd_ >= 0) close(fd_);
  if (dir_fd_ >= 0) close(dir_fd_);
}

int64_t FirmwareImage::Read(char* buffer, size_t length) {
  size_t total = 0;
  while (total < length) {
    ssize_t count = read(fd_, buffer + total, length - total);
    if (count < 0 && errno == EINTR) continue;
    // An error after some bytes returns those bytes. Example: asking for 4096, reading 1000 and
    // then failing gives 1000.
    if (count < 0) return total > 0 ? static_cast<int64_t>(total) : -1;
    if (count == 0) break;
    total += static_cast<size_t>(count);
  }
  return static_cast<int64_t>(total);
}

bool FirmwareImage::RemoveFile() {
  struct stat info;
  // With AT_SYMLINK_NOFOLLOW this describes whatever now sits under the name, a link included, so
  // a replacement shows up as a different inode.
  if (fstatat(dir_fd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (info.st_dev != dev_ || info.st_ino != ino_) {
    LOG(ERROR) << "firmware image " << path_ << " was replaced meanwhile; not deleted";
    return false;
  }
  return unlinkat(dir_fd_, name_.c_str(), 0) == 0;
}

bool FirmwareImage::SameFileAs(const FirmwareImage& other) const {
  return dev_ == other.dev_ && ino_ == other.ino_;
}

DecompressResult DecompressFirmwareImage(const std::string& path, uid_t caller) {
  DecompressResult result;
  // Stays at failure unless the success path at the end sets it to 0.
  result.error = 1;
  std::unique_ptr<FirmwareImage> input = FirmwareImage::Open(path, caller);
  const std::string suffix = ".gz";
  if (!input || input->name_.size() <= suffix.size()) return result;
  // The output drops the last three characters of both the name and the path. Example:
  // /data/fw.bin.gz gives fw.bin and /data/fw.bin.
  const std::string out_name = input->name_.substr(0, input->name_.size() - suffix.size());
  const std::string out_path = path.substr(0, path.size() - suffix.size());

  struct stat dir_info, input_info, existing;
  if (fstat(input->dir_fd_, &dir_info) != 0 || fstat(input->fd_, &input_info) != 0) return result;
  // Links are not followed here, so a link at the output name is judged as itself, and the rename
  // replaces the link rather than its target.
  bool exists = fstatat(input->dir_fd_, out_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !CallerMayRemove(dir_info, &existing, caller)) {
    LOG(ERROR) << "firmware image " << out_path << " exists and the caller may not replace it";
    return result;
  }
  std::string temporary;
  // The data goes to a hidden entry first, so the output name never shows a partial file.
  int out_fd = CreateTemporary(input->dir_fd_, out_name, &temporary);
  if (out_fd < 0) return result;
  bool ok = Inflate(input->fd_, out_fd);
  if (ok) {
    // As the tool run as root would leave it: the input's owner and permissions.
    if (geteuid() == 0 && fchown(out_fd, input_info.st_uid, input_info.st_gid) != 0) ok = false;
    // Only the permission bits are copied; the set-user-id, set-group-id and sticky bits are
    // dropped.
    if (fchmod(out_fd, input_info.st_mode & 0777) != 0) ok = false;
  }
  struct stat out_info;
  // Taken before the close; it gives the returned image its identity.
  if (ok && fstat(out_fd, &out_info) != 0) ok = false;
  close(out_fd);
  // renameat replaces any existing output entry in one step.
  if (ok && renameat(input->dir_fd_, temporary.c_str(), input->dir_fd_, out_name.c_str()) != 0) {
    ok = false;
  }
  if (!ok) {
    // On any failure the temporary entry is removed, and the input is deleted as well.
    unlinkat(input->dir_fd_, temporary.c_str(), 0);
    input->RemoveFile();
    return result;
  }
  // The output has no open data descriptor (fd_ stays -1). It carries its path, its identity and a
  // duplicated directory descriptor, which is enough for RemoveFile and SameFileAs.
  auto output = std::unique_ptr<FirmwareImage>(new FirmwareImage());
  output->path_ = out_path;
  output->name_ = out_name;
  // A duplicate, because each image closes its own descriptors in its destructor.
  output->dir_fd_ = dup(input->dir_fd_);
  output->dev_ = out_info.st_dev;
  output->ino_ = out_info.st_ino;
  output->size_ = out_info.st_size;
  result.output = std::move(output);
  result.error = 0;
  return result;
}
