#pragma once

// File helpers. Failures are return values (false, -1), never exceptions.

#include <base/files/file_path.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

bool ReadFileToString(const FilePath& path, std::string* contents);
// Replaces the file's contents. Returns the bytes written or -1.
int WriteFile(const FilePath& path, const char* data, int size);
bool WriteFile(const FilePath& path, std::string_view data);
bool AppendToFile(const FilePath& path, std::string_view data);

// Both follow symbolic links, except where said otherwise.
bool PathExists(const FilePath& path);
bool DirectoryExists(const FilePath& path);
bool GetFileSize(const FilePath& path, int64_t* size);
// Does not follow the link itself.
bool IsLink(const FilePath& path);

// Creates the directory and any missing parents (mode 0755 unless given).
bool CreateDirectory(const FilePath& path);
bool CreateDirectoryAndGetError(const FilePath& path, int* error);
// Creates symlink pointing at target.
bool CreateSymbolicLink(const FilePath& target, const FilePath& symlink);
bool ReadSymbolicLink(const FilePath& symlink, FilePath* target);
// Deletes a file, a link (not its target) or an empty directory. A missing path is a success.
bool DeleteFile(const FilePath& path);
bool DeletePathRecursively(const FilePath& path);
// rename(2): replaces the destination; a link is moved as a link.
bool Move(const FilePath& from, const FilePath& to);
bool CreateNewTempDirectory(const std::string& prefix, FilePath* new_dir);

}  // namespace base
