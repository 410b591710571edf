// File systems and the files of a backup medium, on host paths.
#include "platform/os/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/os/posix.h"

namespace kx::posix {

// stat follows symbolic links, so the facts describe the target, and a dangling link fails with
// ENOENT. On failure facts is left untouched.
int FactsOf(const std::string& path, FileFacts& facts) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  facts.device = st.st_dev;
  facts.inode = st.st_ino;
  facts.links = st.st_nlink;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  facts.modified = st.st_mtime;
  facts.folder = S_ISDIR(st.st_mode);
  return 0;
}

std::string DeviceText(std::uint64_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

int SpaceOf(const std::string& path, DiskSpace& space) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return errno;
  // The fallback to 1 keeps unit from ever being zero. f_bavail counts blocks of f_frsize bytes
  // that unprivileged users may take: 1000 blocks of 4096 give 4096000 free bytes.
  space.unit = vfs.f_frsize > 0 ? vfs.f_frsize : 1;
  space.freeBytes = static_cast<std::uint64_t>(vfs.f_bavail) * space.unit;
  return 0;
}

// These errors make PlaceFile copy instead of link. Others, such as EEXIST or ENOSPC, must stay
// out, because PlaceFile hands them back to its caller.
bool NoHardLinks(int err) {
  return err == EPERM || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK ||
         err == ENOSYS;
}

namespace {

// Copies the file `from` to the new name `to` through a temporary beside
// it: bytes, mode and times, fsynced before the rename.
int CopyFile(const std::string& from, const std::string& to) {
  const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  // Asking the open descriptor, not the name, ties mode and times to the very file whose bytes are
  // read.
  if (::fstat(in.get(), &st) != 0) return errno;
  // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755.
  const ReplaceOptions options{.mode = st.st_mode & 0777, .sync = Sync::File};
  return ReplaceThroughTemp(to, options,
                            [&](int out) {
                              std::vector<char> buf(1 << 16);
                              for (;;) {
                                std::size_t got = 0;
                                if (const int err = ReadSome(in.get(), buf.data(), buf.size(), got);
                                    err != 0)
                                  return err;
                                if (got == 0) break;
                                if (const int err = WriteAll(out, buf.data(), got); err != 0)
                                  return err;
                              }
                              // Set after the last write, since each write would move the
                              // modification time again.
                              const struct timespec times[2] = {st.st_atim, st.st_mtim};
                              return ::futimens(out, times) == 0 ? 0 : errno;
                            })
      .error;
}

int Names(const std::string& path, bool folders, std::vector<std::string>& names) {
  FolderEntries entries(path);
  for (const FolderEntry& e : entries) {
    unsigned char type = e.type;
    // Some file systems don't report entry types, so the type has to be looked up. lstat keeps a
    // link to a folder from counting as a folder.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      const std::string full = path + "/" + std::string(e.name);
      // An entry that can't be examined, for instance one deleted meanwhile, is skipped without
      // failing the listing.
      if (::lstat(full.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    // Whatever isn't a folder counts as a file here, links and devices included. Names are
    // appended; the caller's list is not cleared.
    if ((type == DT_DIR) == folders) names.emplace_back(e.name);
  }
  return entries.error();
}

}  // namespace

int PlaceFile(const std::string& from, const std::string& to, bool copy, Placed& how) {
  if (!copy) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      how = Placed::Linked;
      return 0;
    }
    if (!NoHardLinks(errno)) return errno;
  }
  how = Placed::Copied;
  struct stat existing {};
  // The copy ends in a rename, which would replace an existing file, so the name is checked first.
  // With lstat even a dangling link counts as taken.
  if (::lstat(to.c_str(), &existing) == 0) return EEXIST;  // as link() answers
  return CopyFile(from, to);
}

int SubfolderNames(const std::string& path, std::vector<std::string>& names) {
  return Names(path, true, names);
}

int FileNames(const std::string& path, std::vector<std::string>& names) {
  return Names(path, false, names);
}

int MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }
int RemoveFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }
int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
// An existing file at the new name is replaced, and a move across file systems fails with EXDEV;
// nothing is copied instead.
int RenamePath(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int WriteFileDurably(const std::string& path, std::string_view bytes) {
  const ReplaceOptions options{.sync = Sync::FileAndFolder};
  return ReplaceThroughTemp(path, options,
                            [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); })
      .error;
}

int ReadSmallFile(const std::string& path, std::string& bytes, std::size_t limit) {
  Fd in;
  if (const int err = OpenRegular(AT_FDCWD, path, O_RDONLY, 0, in); err != 0) return err;
  bytes.clear();
  std::vector<char> buf(4096);
  for (;;) {
    std::size_t got = 0;
    if (const int err = ReadSome(in.get(), buf.data(), buf.size(), got); err != 0) return err;
    if (got == 0) return 0;
    // Checked before appending, so bytes never exceeds limit, though a file of exactly that size
    // passes. With limit 10000, the third full 4096-byte chunk would make 12288 and gives EFBIG,
    // leaving the first 8192 bytes in place.
    if (bytes.size() + got > limit) return EFBIG;
    bytes.append(buf.data(), got);
  }
}

std::string LocalDateDigits(std::time_t when) {
  struct tm local {};
  if (::localtime_r(&when, &local) == nullptr) return "00000000";
  char text[16];
  // tm_year counts from 1900 and tm_mon from 0, so 124, 2 and 5 give "20240305". The remainders
  // keep the fields from outgrowing their widths.
  std::snprintf(text, sizeof text, "%04d%02d%02d", (local.tm_year + 1900) % 10000,
                (local.tm_mon + 1) % 100, local.tm_mday % 100);
  return text;
}

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives nullopt, while one set to nothing gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace kx::posix
