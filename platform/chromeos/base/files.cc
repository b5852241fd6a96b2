/*
 * Implements path string manipulation, whole-file read and write helpers, directory and link
 * operations, a temporary-directory owner and a thin file-descriptor wrapper over POSIX calls.
 * FilePath methods work on the string alone and never touch the disk. The file_util functions use
 * File for file contents and use stat, mkdir, nftw and similar calls for metadata. File owns one
 * descriptor, closes it on destruction and retries interrupted reads and writes. ScopedTempDir
 * creates its directory through CreateNewTempDirectory and removes it recursively with
 * DeletePathRecursively.
 */
#include <base/files/file.h>
#include <base/files/file_path.h>
#include <base/files/file_util.h>
#include <base/files/scoped_temp_dir.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace base {

// FilePath

FilePath FilePath::Append(std::string_view component) const {
  // Joins with exactly one separator: "/a/" plus "/b" gives "/a/b", and "/" plus "b" gives "/b"
  // because the root keeps its only slash. An empty base returns the component unchanged, leading
  // slashes included.
  if (path_.empty()) return FilePath(component);
  std::string joined = StripTrailingSeparators().value();
  if (joined != "/") joined += '/';
  size_t start = 0;
  while (start < component.size() && component[start] == '/') ++start;
  joined.append(component.substr(start));
  return FilePath(joined);
}

FilePath FilePath::StripTrailingSeparators() const {
  // A lone "/" is never stripped, so the root stays the root.
  std::string p = path_;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return FilePath(p);
}

FilePath FilePath::DirName() const {
  std::string p = StripTrailingSeparators().value();
  size_t slash = p.rfind('/');
  // A path with no slash, including an empty one, has "." as its directory.
  if (slash == std::string::npos) return FilePath(".");
  if (slash == 0) return FilePath("/");
  // Stripping again collapses doubled separators before the last one: "/a//b/" becomes "/a//b",
  // its last slash is at index 3, and "/a/" strips to "/a".
  return FilePath(p.substr(0, slash)).StripTrailingSeparators();
}

FilePath FilePath::BaseName() const {
  std::string p = StripTrailingSeparators().value();
  if (p == "/") return FilePath(p);
  size_t slash = p.rfind('/');
  return FilePath(slash == std::string::npos ? p : p.substr(slash + 1));
}

std::string FilePath::FinalExtension() const {
  std::string base = BaseName().value();
  size_t dot = base.rfind('.');
  // A leading dot marks a hidden name rather than an extension, and ".." has its last dot at index
  // 1, so it is excluded by name; "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot == 0 || base == "..") return std::string();
  return base.substr(dot);
}

FilePath FilePath::RemoveFinalExtension() const {
  std::string ext = FinalExtension();
  if (ext.empty()) return *this;
  std::string p = StripTrailingSeparators().value();
  // The extension comes from the stripped base name, so cutting its length off the stripped path
  // is exact: "d/x.txt/" gives "d/x".
  return FilePath(p.substr(0, p.size() - ext.size()));
}

FilePath FilePath::AddExtension(std::string_view extension) const {
  if (extension.empty() || path_.empty()) return *this;
  std::string p = path_;
  // A missing dot is supplied: "a" with "txt" and "a" with ".txt" both give "a.txt".
  if (extension[0] != '.') p += '.';
  p.append(extension);
  return FilePath(p);
}

// file_util

bool ReadFileToString(const FilePath& path, std::string* contents) {
  File file(path, File::FLAG_OPEN | File::FLAG_READ);
  if (!file.IsValid()) return false;
  // contents may be null, in which case the file is only read through; on a read error, data
  // already appended stays in contents.
  if (contents) contents->clear();
  char buf[8192];
  for (;;) {
    int n = file.ReadAtCurrentPos(buf, sizeof(buf));
    if (n < 0) return false;
    if (n == 0) return true;
    if (contents) contents->append(buf, n);
  }
}

int WriteFile(const FilePath& path, const char* data, int size) {
  File file(path, File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
  if (!file.IsValid()) return -1;
  // Returns the byte count written or -1; CREATE_ALWAYS truncates an existing file first.
  return file.WriteAtCurrentPos(data, size);
}

bool WriteFile(const FilePath& path, std::string_view data) {
  return WriteFile(path, data.data(), static_cast<int>(data.size())) ==
         static_cast<int>(data.size());
}

bool AppendToFile(const FilePath& path, std::string_view data) {
  // FLAG_OPEN adds no O_CREAT, so appending to a missing file fails.
  File file(path, File::FLAG_OPEN | File::FLAG_APPEND);
  if (!file.IsValid()) return false;
  return file.WriteAtCurrentPos(data.data(), static_cast<int>(data.size())) ==
         static_cast<int>(data.size());
}

// access follows symlinks, so a dangling link reports false.
bool PathExists(const FilePath& path) { return access(path.value().c_str(), F_OK) == 0; }

bool DirectoryExists(const FilePath& path) {
  struct stat st;
  return stat(path.value().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool GetFileSize(const FilePath& path, int64_t* size) {
  struct stat st;
  if (stat(path.value().c_str(), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

bool IsLink(const FilePath& path) {
  struct stat st;
  return lstat(path.value().c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool CreateDirectoryAndGetError(const FilePath& path, int* error) {
  if (DirectoryExists(path)) return true;
  FilePath parent = path.DirName();
  // Parents are created first by recursion; the parent != path test ends the recursion at "/" and
  // ".", whose DirName is themselves.
  if (parent != path && !DirectoryExists(parent) && !CreateDirectoryAndGetError(parent, error)) {
    return false;
  }
  // EEXIST with a directory in place counts as success, which covers another creator making it
  // between the check and mkdir.
  if (mkdir(path.value().c_str(), 0755) != 0 && !(errno == EEXIST && DirectoryExists(path))) {
    if (error) *error = errno;
    return false;
  }
  return true;
}

bool CreateDirectory(const FilePath& path) { return CreateDirectoryAndGetError(path, nullptr); }

bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink) {
  return ::symlink(target.value().c_str(), symlink.value().c_str()) == 0;
}

bool ReadSymbolicLink(const FilePath& symlink, FilePath* target) {
  char buf[PATH_MAX];
  ssize_t n = readlink(symlink.value().c_str(), buf, sizeof(buf));
  // readlink does not NUL-terminate, and a result that fills the whole buffer may be truncated, so
  // that case fails.
  if (n < 0 || n >= static_cast<ssize_t>(sizeof(buf))) return false;
  *target = FilePath(std::string_view(buf, n));
  return true;
}

bool DeleteFile(const FilePath& path) {
  struct stat st;
  // lstat means a link is removed rather than its target, and a path that is already gone counts
  // as deleted.
  if (lstat(path.value().c_str(), &st) != 0) return errno == ENOENT;
  // rmdir removes only an empty directory.
  if (S_ISDIR(st.st_mode)) return rmdir(path.value().c_str()) == 0;
  return unlink(path.value().c_str()) == 0;
}

bool DeletePathRecursively(const FilePath& path) {
  struct stat st;
  if (lstat(path.value().c_str(), &st) != 0) return errno == ENOENT;
  auto remove_entry = [](const char* p, const struct stat*, int, struct FTW*) -> int {
    return remove(p);
  };
  // FTW_DEPTH visits children before their directory so each directory is empty when removed, and
  // FTW_PHYS keeps links from being followed. The 16 caps the descriptors nftw holds open, and the
  // walk stops at the first failed remove.
  return nftw(path.value().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool Move(const FilePath& from, const FilePath& to) {
  // rename works only within one filesystem.
  return rename(from.value().c_str(), to.value().c_str()) == 0;
}

bool CreateNewTempDirectory(const std::string& prefix, FilePath* new_dir) {
  const char* tmp = getenv("TMPDIR");
  // With TMPDIR unset or empty and the prefix "scoped_dir", the template is
  // "/tmp/scoped_dirXXXXXX". mkdtemp rewrites the X's in place, which is why the template is
  // copied into a writable buffer.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" +
                      (prefix.empty() ? std::string("tmp") : prefix) + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return false;
  *new_dir = FilePath(buf.data());
  return true;
}

// ScopedTempDir

ScopedTempDir::~ScopedTempDir() { Delete(); }

bool ScopedTempDir::CreateUniqueTempDir() {
  // Refuses to replace a directory it already owns.
  if (IsValid()) return false;
  return CreateNewTempDirectory("scoped_dir", &path_);
}

bool ScopedTempDir::Delete() {
  if (!IsValid()) return true;
  bool ok = DeletePathRecursively(path_);
  // path_ is cleared whatever the result, so ownership ends even when removal failed.
  path_ = FilePath();
  return ok;
}

// File

File::File(const FilePath& path, uint32_t flags) {
  int oflags = O_CLOEXEC;
  // Any write or append flag makes the descriptor writable, and it is also readable only with
  // FLAG_READ. O_CLOEXEC keeps the descriptor out of exec'd children.
  if ((flags & FLAG_READ) && (flags & (FLAG_WRITE | FLAG_APPEND))) {
    oflags |= O_RDWR;
  } else if (flags & (FLAG_WRITE | FLAG_APPEND)) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & FLAG_APPEND) oflags |= O_APPEND;
  // FLAG_CREATE fails when the file already exists; the 0644 mode, reduced by umask, applies only
  // when a file is created.
  if (flags & FLAG_CREATE) oflags |= O_CREAT | O_EXCL;
  if (flags & FLAG_OPEN_ALWAYS) oflags |= O_CREAT;
  if (flags & FLAG_CREATE_ALWAYS) oflags |= O_CREAT | O_TRUNC;
  if (flags & FLAG_OPEN_TRUNCATED) oflags |= O_TRUNC;
  fd_ = open(path.value().c_str(), oflags, 0644);
  // On failure fd_ stays negative and error_ keeps the errno.
  if (fd_ < 0) error_ = errno;
}

File::~File() { Close(); }

// The source gives up its descriptor, so only one object closes it.
File::File(File&& other) noexcept : fd_(other.fd_), error_(other.error_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first so it is not leaked.
    Close();
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

int64_t File::GetLength() const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

int File::Read(int64_t offset, char* data, int size) {
  if (fd_ < 0 || size < 0) return -1;
  ssize_t n;
  do {
    // A single pread may return fewer bytes than asked for, and 0 at end of file; only EINTR is
    // retried.
    n = pread(fd_, data, size, offset);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int File::ReadAtCurrentPos(char* data, int size) {
  if (fd_ < 0 || size < 0) return -1;
  ssize_t n;
  do {
    n = read(fd_, data, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int File::Write(int64_t offset, const char* data, int size) {
  if (fd_ < 0 || size < 0) return -1;
  int done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    // Partial progress is reported as the count written, and -1 only when nothing was written; a
    // zero size returns 0 without a system call.
    if (n <= 0) return done > 0 ? done : -1;
    done += static_cast<int>(n);
  }
  return done;
}

int File::WriteAtCurrentPos(const char* data, int size) {
  if (fd_ < 0 || size < 0) return -1;
  int done = 0;
  while (done < size) {
    ssize_t n = write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? done : -1;
    done += static_cast<int>(n);
  }
  return done;
}

void File::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace base
