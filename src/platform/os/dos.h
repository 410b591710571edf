// DOS drives, directories and files over host folders.
//
// Drive letters map to host folders, each the root of its drive, through the
// environment (KXVAULT_DRIVE_<letter>=/folder; C: is / unless set). Every
// drive has its own current directory, as in DOS. All names inside this
// class are code page 437 DOS paths; host paths are UTF-8.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/run_error.h"

namespace kx {

// A failure to set the drives up at start (for example a working folder that
// lies on no mapped drive). Shown on standard error; not a RunError.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file found by a wildcard search.
struct FoundFile {
  std::string name;      // the host name, in code page 437
  std::string dosPath;   // drive, folders and name, e.g. C:\KX\users.dat
  std::string hostPath;  // the host path
  std::uint64_t size = 0;
  std::time_t modified = 0;
};

// Something a search could not look into, and why.
struct SearchProblem {
  std::string dosPath;   // the folder or entry as a DOS path, code page 437
  std::string hostPath;  // where on the host it failed
  std::string reason;    // "Access denied", "dangling link", ...
  bool folder = false;   // the folder itself: nothing in it was searched
};

// What a search found, and what it could not look into.
struct SearchResult {
  std::vector<FoundFile> files;
  std::vector<SearchProblem> problems;
};

// How much of a folder a search examines.
enum class SearchExtent {
  All,    // every match: all the files, in host name order
  First,  // a presence test: it stops at the first file it finds
};

// The register answer of DOS service 36h (free disk space), 16-bit values.
struct FreeSpaceRegisters {
  std::uint16_t sectorsPerCluster = 0;  // AX
  std::uint16_t availableClusters = 0;  // BX
  std::uint16_t bytesPerSector = 0;     // CX
  std::uint16_t totalClusters = 0;      // DX
};

// How a path is resolved to a host path.
enum class Lookup {
  Existing,  // the file or folder must exist (53 for a file, 76 for a folder on the way)
  NewName,   // the folders on the way must exist; the last name may be new
             // (then it is created in capitals)
};

// Why a DOS path has no host path, as a value: the DOS error HostPath
// raises for it, that error's text, and the errno met on the host (ENOENT
// for a name that is not there; 0 when the failure is DOS's own: an
// unmapped drive, a bad name, a link not to be followed).
struct DosFailure {
  DosError error = DosError::IllegalFunctionCall;
  std::string detail;
  int err = 0;
  // Whether the path is simply not there (see WalkError; a DOS "file not
  // found" or "path not found" otherwise), and the reason in words when the
  // failure was met on the way through the host folders.
  bool absent = false;
  std::string reason{};
  int Number() const { return NumberOf(error); }
  // The same failure raised, for a command routine that ends in the error trap.
  [[noreturn]] void Raise() const { throw RunError(error, detail); }
};

// The host path of a DOS path, or why there is none.
struct HostPathLookup {
  std::string host;  // empty when the lookup failed
  std::optional<DosFailure> failure;
  bool ok() const { return !failure; }
  explicit operator bool() const { return ok(); }
};

class Dos {
 public:
  // Reads the drive map from the environment: KXVAULT_DRIVE_<A..Z>, relative
  // folders made absolute. A child started by RunCommandLine also inherits
  // the current drive and directories (KXVAULT_CURRENT_DRIVE and
  // KXVAULT_CWD_<letter>); without them the current drive is the mapped drive
  // whose root holds the working folder (the longest such root) and its
  // current directory is the working folder. Throws StartupError when the
  // working folder is on no mapped drive.
  static Dos FromEnvironment();
  // A drive map given directly (tests): roots[0] is A:, empty = unmapped.
  // The current drive is `current`, with every current directory the root.
  Dos(std::array<std::string, 26> roots, char current);

  // The host folder of a drive, or empty when unmapped.
  const std::string& Root(char drive) const;
  bool IsMapped(char drive) const;

  char CurrentDrive() const { return current_; }
  // Makes a drive current: 68 unmapped, 71 root missing, 72 root not a folder.
  void ChangeDrive(char drive);
  // Changes the current directory of the path's drive (DOS CHDIR): 76 when
  // the folder does not exist.
  void ChangeDir(std::string_view dosPath);
  // The current directory of a drive as DOS shows it, e.g. "C:\KXSAVE" or
  // "C:\" (drive 0 = the current drive).
  std::string CurrentDirPath(char drive = 0) const;

  // Resolves a DOS path of any form (X:\A\B, X:A, \A, A, with . and ..) to
  // its host path; each component is matched case-insensitively, an exact
  // match first. ".." never climbs above a drive's root. Raises 68, 71, 72
  // for the drive, 64 for an invalid name, 53 or 76 as Lookup says.
  std::string HostPath(std::string_view dosPath, Lookup lookup = Lookup::Existing) const;
  // HostPath with its failure as a value (the place where the DOS layer's
  // raised errors become values for the code that only needs an answer).
  HostPathLookup LookUpHostPath(std::string_view dosPath, Lookup lookup = Lookup::Existing) const;
  // The absolute DOS form of a path: drive, backslashes, no . or .. (no
  // lookup on disk), e.g. "c:foo" with C:\KX current gives "C:\KX\foo".
  std::string FullDosPath(std::string_view dosPath) const;

  // Files (not folders) matching a pattern whose last component may hold
  // the wildcards * and ?, by the DOS rules on name and extension,
  // case-insensitively; in host name order. Symbolic links are followed
  // wherever they lead when they belong to the running user or to root. A
  // search on an unmapped drive, a missing root or a missing folder finds
  // nothing; so does Find on any other failure, which Search names.
  std::vector<FoundFile> Find(std::string_view pattern) const;
  bool Exists(std::string_view pattern) const {
    return !Search(pattern, SearchExtent::First).files.empty();
  }
  // Find with its problems: a folder that cannot be searched for a reason
  // other than that it is not there (access denied, an I/O error, a link
  // loop, a link owned by another user or leading nowhere on the way), and
  // each matching entry that is a link not to be followed (owned by another
  // user, dangling, a loop). Folders of any host path length are searched.
  // SearchExtent::First returns the first file the folder lists and no
  // problems as soon as it meets one; when it finds none, its result is that
  // of a whole search (no files, the same problems in the same order).
  SearchResult Search(std::string_view pattern, SearchExtent extent = SearchExtent::All) const;

  void MakeDir(std::string_view dosPath);  // 75 when it exists
  // Makes the entries of a folder durable (an fsync of the folder), so that
  // files renamed or made in it survive a power cut: 76 when the folder does
  // not exist, RunError for a failed fsync. A file system that cannot sync
  // a folder is no failure.
  void SyncFolder(std::string_view dosPath) const;
  // Deletes every file matching the pattern; 53 when nothing matched.
  void Delete(std::string_view pattern);
  // Renames a file; `to` may be a bare name (same folder) or a path. The new
  // name is made in capitals.
  void Rename(std::string_view from, std::string_view to);

  // Free space of a drive (0 = current) as DOS service 36h answers it, from
  // statvfs of the drive's root: 16-bit values whose product comes as close
  // to the real free bytes as 16-bit values allow. 68/71/72 for the drive.
  FreeSpaceRegisters FreeSpace(char drive = 0) const;
  // A stable 32-bit serial number of the file system holding a drive's root;
  // 0 when the drive is unmapped or its root cannot be examined.
  std::uint32_t VolumeSerial(char drive) const;

  // The environment entries ("NAME=value") that carry the drive map and the
  // current drive and directories into a child program.
  std::vector<std::string> ChildEnvironment() const;
  // The host folder that is the current directory of the current drive.
  std::string CurrentHostDir() const;

 private:
  Dos() = default;
  std::array<std::string, 26> roots_{};
  std::array<std::string, 26> cwd_{};  // per drive, DOS form without drive: "\KXSAVE"
  char current_ = 'C';
};

// Opens a host path of any length: a path too long for one call is opened
// folder by folder (links followed as one call follows them). Returns the
// descriptor, or -1 with errno set. O_CLOEXEC is always added.
int OpenHostPath(const std::string& path, int flags, mode_t mode = 0);

// OpenHostPath for a file that must be a regular file (see
// posix::OpenRegular: a FIFO, a device or a socket never makes it wait).
// Returns the descriptor, or -1 with `err` set to the errno or
// posix::kNotRegularFile.
int OpenHostRegular(const std::string& path, int flags, mode_t mode, int& err);

// How many folders below the host folder `outer` the host folder `inner`
// lies (0: the same folder), walking ".." on disk so that links and other
// spellings of one folder do not hide it; nothing when `inner` does not lie
// within `outer` or either cannot be opened as a folder. Paths of any length.
std::optional<int> HostFolderDepthWithin(const std::string& inner, const std::string& outer);

// Wildcard matching of one host name against one DOS pattern component, by
// the DOS rules on name and extension, case-insensitively (both code page 437).
bool MatchesDosPattern(std::string_view pattern, std::string_view name);

// Turns a free-byte count into 16-bit register values (see Dos::FreeSpace).
FreeSpaceRegisters FreeSpaceFor(std::uint64_t freeBytes, std::uint64_t totalBytes);

}  // namespace kx
