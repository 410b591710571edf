// File systems and the files of a backup medium, on host paths: which file
// system a folder lies on, its free space, second names (hard links) with
// copies where a file system has none, and small files of the program's own
// written through a temporary.
//
// Errors are values, as in posix.h: 0 or an errno value, never a throw.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::posix {

// What stat says of a file or folder (links followed).
struct FileFacts {
  std::uint64_t device = 0;  // st_dev: the file system it lies on
  std::uint64_t inode = 0;
  std::uint64_t links = 0;  // st_nlink
  std::uint64_t size = 0;
  std::time_t modified = 0;
  bool folder = false;
};
int FactsOf(const std::string& path, FileFacts& facts);

// A device number as "major:minor", as /proc/self/mountinfo shows it.
std::string DeviceText(std::uint64_t device);

// The space of the file system holding `path` (statvfs): the bytes an
// unprivileged writer may still use, and the unit it allocates in.
struct DiskSpace {
  std::uint64_t freeBytes = 0;
  std::uint64_t unit = 1;
};
int SpaceOf(const std::string& path, DiskSpace& space);

// How PlaceFile made its second name.
enum class Placed { Linked, Copied };

// Makes `to` (a new name) a second name of the file `from` with link();
// where the file system has no hard links (FAT and exFAT refuse with EPERM,
// others with ENOTSUP, EOPNOTSUPP, EMLINK or ENOSYS) or the two lie on
// different file systems (EXDEV), copies its bytes, mode and times instead,
// fsynced. With `copy` true it always copies. `how` says which was done.
int PlaceFile(const std::string& from, const std::string& to, bool copy, Placed& how);
// Whether an errno of link() means that the file system has no hard links.
bool NoHardLinks(int err);

// The names of the folders in a folder (links not followed), in no order.
int SubfolderNames(const std::string& path, std::vector<std::string>& names);
// The names of the entries that are not folders, in no order.
int FileNames(const std::string& path, std::vector<std::string>& names);

int MakeFolder(const std::string& path);    // mkdir, mode 0777 less the umask
int RemoveFolder(const std::string& path);  // rmdir: an empty folder only
int RemoveFile(const std::string& path);    // unlink
int RenamePath(const std::string& from, const std::string& to);

// Replaces a small file with `bytes` through a temporary beside it, fsynced
// before the rename, the folder fsynced after it.
int WriteFileDurably(const std::string& path, std::string_view bytes);
// Reads a small file (up to `limit` bytes; more is an EFBIG); only a
// regular file, so a FIFO in its place never makes the read wait.
int ReadSmallFile(const std::string& path, std::string& bytes, std::size_t limit = 1 << 16);

// The local calendar date of a time as eight digits, "20240307".
std::string LocalDateDigits(std::time_t when);

// An environment variable's value, or nothing when it is not set.
std::optional<std::string> EnvironmentValue(const char* name);

}  // namespace kx::posix
