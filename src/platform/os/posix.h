// A thin layer over the POSIX calls the programs use: owned descriptors,
// folder listings, whole transfers, same-file tests and replacing a file
// through a temporary beside it.
//
// Errors are values: a function returns 0 or an errno value (or a small
// record holding one) and never throws. The DOS layer turns an errno into a
// RunError through DosErrorForErrno.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kx::posix {

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (a failure is ignored) and holds `fd`.
  void reset(int fd = -1);
  // Closes the held descriptor; 0 or the errno of close (where a delayed
  // write error shows). Holds nothing afterwards either way.
  int Close();

 private:
  int fd_ = -1;
};

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file opened later lands on one of them and is read as
// input or written to as output (by this program or by its children).
// Called first thing in main. Returns 0 or the errno of the first failure.
int OpenClosedStandardDescriptors();

// Names the system's time zone file in TZ when TZ is unset, before any
// thread starts. The zone is the same, but glibc then reads it once: with
// TZ unset every mktime looks the file up again (a stat for each entry of
// an archive whose times are converted).
void NameLocalTimeZone();

// What OpenRegular and CheckRegular give for a name that leads to anything
// but a regular file: a FIFO, a device, a socket, a folder (no errno value
// is negative).
inline constexpr int kNotRegularFile = -2;

// The words for an error value of this layer: strerror of an errno, "not a
// regular file" for kNotRegularFile.
std::string ErrorText(int err);

// Checks that `fd`, opened with O_NONBLOCK, is a regular file and clears
// O_NONBLOCK again: 0, kNotRegularFile, or the errno of fstat or fcntl.
// Async-signal-safe.
int CheckRegular(int fd);

// Opens a file that must be a regular file: `path` relative to `folderFd`
// with `flags` plus O_NONBLOCK and O_CLOEXEC, so that a FIFO, a device or a
// socket planted under the name never makes the open wait, then
// CheckRegular. An open refused with ENXIO (a FIFO without a reader opened
// for writing, a socket, a device with nothing behind it) is
// kNotRegularFile too. Returns 0 with `out` holding the descriptor, or the
// error (out then holds nothing).
int OpenRegular(int folderFd, const std::string& path, int flags, mode_t mode, Fd& out);
// The second half of such an open, for a descriptor just opened with
// O_NONBLOCK (or not opened: its errno is taken): 0 with `opened` kept, or
// the error with `opened` closed.
int KeepIfRegular(Fd& opened);

// One entry of a folder: its host name (valid until the next entry is read)
// and its d_type (DT_REG, DT_DIR, DT_LNK, ..., or DT_UNKNOWN).
struct FolderEntry {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of a folder, "." and ".." skipped, in the order the file
// system gives them:
//   posix::FolderEntries entries(path);
//   for (const posix::FolderEntry& e : entries) ...;
//   if (entries.error() != 0) ...;
// A folder that cannot be opened yields no entries and error() gives the
// errno of the open; a read that fails ends the entries early and error()
// gives its errno. Iterate once.
class FolderEntries {
 public:
  explicit FolderEntries(const std::string& path);
  // Lists the folder open on `folder` (which stays the caller's), from its
  // first entry.
  explicit FolderEntries(const Fd& folder);
  FolderEntries(const FolderEntries&) = delete;
  FolderEntries& operator=(const FolderEntries&) = delete;
  ~FolderEntries();

  int error() const { return error_; }

  struct End {};
  class Iterator {
   public:
    const FolderEntry& operator*() const { return entry_; }
    const FolderEntry* operator->() const { return &entry_; }
    Iterator& operator++() {
      owner_->Next(entry_, done_);
      return *this;
    }
    bool operator==(End) const { return done_; }

   private:
    friend class FolderEntries;
    explicit Iterator(FolderEntries* owner) : owner_(owner) { ++*this; }
    FolderEntries* owner_;
    FolderEntry entry_;
    bool done_ = false;
  };
  Iterator begin() { return Iterator(this); }
  End end() const { return {}; }

 private:
  void Next(FolderEntry& entry, bool& done);
  DIR* dir_ = nullptr;
  int error_ = 0;
};

// Writes all `size` bytes, at the file position or, for WriteAllAt, at
// `offset`. Interrupted and short writes are resumed. Returns 0 or the
// errno; a write that makes no progress reports ENOSPC. Async-signal-safe.
int WriteAll(int fd, const void* data, std::size_t size);
int WriteAllAt(int fd, const void* data, std::size_t size, off_t offset);

// What ReadExact returns when the file ends before `size` bytes were read
// (no errno value is negative).
inline constexpr int kEarlyEnd = -1;

// Reads exactly `size` bytes, at the file position or, for ReadExactAt, at
// `offset`; interrupted and short reads are resumed. Returns 0, an errno
// value, or kEarlyEnd when the file ends first (the bytes before the end
// are in `data` then).
int ReadExact(int fd, void* data, std::size_t size);
int ReadExactAt(int fd, void* data, std::size_t size, off_t offset);

// One read of up to `size` bytes, resumed when interrupted: 0 with `got`
// set (0 at the end of the file), or the errno.
int ReadSome(int fd, void* data, std::size_t size, std::size_t& got);

// Whether two stat records describe one file (device and inode).
bool SameFile(const struct stat& a, const struct stat& b);

// Whether a symbolic link (its lstat record) may be followed: it belongs to
// the running user or to root, the rule of the kernel's protected links.
// The DOS layer and both archivers follow links by this one rule.
bool TrustedLink(const struct stat& link);
// The same for two paths; false when either cannot be examined. With
// Links::Keep a symbolic link is compared as itself (lstat), so two names
// of one folder entry match but a link and its target do not.
enum class Links { Follow, Keep };
bool SameFile(const std::string& a, const std::string& b, Links links = Links::Follow);

// The folder holding a host path: "a/b/c" gives "a/b", "/a" gives "/", a
// bare name gives ".".
std::string ParentFolder(std::string_view path);

// The mark in the name of every temporary file written beside its target;
// folder scans skip names holding it.
inline constexpr std::string_view kTempMark = ".kxtmp.";

// Removes from a folder every temporary (a name with kTempMark before a slot
// number) whose writer is gone, by the proofs of Replacement below: a
// writer that was killed leaves its temporary, and nothing else. Returns
// how many went.
std::size_t RemoveStaleTemporariesIn(const std::string& folder);

// Makes the entries of the folder `path` (relative to `folderFd`) durable:
// 0 or the errno of the open or fsync.
int SyncFolder(const std::string& path, int folderFd = AT_FDCWD);
// The same for the folder holding `path`.
int SyncParentFolder(const std::string& path, int folderFd = AT_FDCWD);

// Drops a file's pages from the page cache (posix_fadvise
// POSIX_FADV_DONTNEED), so that whoever reads it next reads the medium
// itself. Pages not yet written are written first and waited for
// (sync_file_range), since only written pages can be dropped; this is no
// fsync: the device's own cache is not flushed, which the writer of a file
// that must be durable does itself. 0 or the errno of the open or of the
// write-out. The dropping is advice (a file system whose pages are its
// storage, such as tmpfs, keeps them) and its failure is none.
int DropFromPageCache(const std::string& path);

// How a file is made durable before it replaces its target.
enum class Sync {
  None,           // no fsync
  File,           // fsync the file before the rename
  FileAndFolder,  // also fsync the folder after the rename (its failure ignored)
};

// A file's numeric owner and group.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ReplaceOptions {
  // The folder that `target` is relative to (not owned); AT_FDCWD for a
  // plain path. The temporary always lies in the target's folder.
  int folderFd = AT_FDCWD;
  // The temporary's name up to the mark and its slot number: empty gives
  // "." plus the target's name (its first 180 bytes); kTempMark follows
  // (unless the prefix ends with it). Every target of one prefix shares
  // its slots.
  std::string_view tempPrefix = {};
  // The replacement's mode: the temporary is made 0600 and takes this mode
  // on Commit (a file system that refuses it is no failure). Without one it
  // is made 0666 less the umask.
  std::optional<mode_t> mode = std::nullopt;
  Sync sync = Sync::File;
  // The replacement's owner and group, set on Commit before the mode (a
  // change the system refuses, as it does to anyone but root, is no
  // failure). Without one the file belongs to the running user.
  std::optional<FileOwner> owner = std::nullopt;
};

// Where replacing a file failed.
enum class ReplaceStep {
  Done,    // it did not fail
  Create,  // making the temporary
  Write,   // the caller's writing
  Finish,  // mode, fsync or close of the temporary
  Rename,  // putting it in place of the target
};

struct ReplaceResult {
  int error = 0;  // 0 or the errno
  ReplaceStep step = ReplaceStep::Done;
  bool ok() const { return error == 0; }
};

// A file being written under a temporary name beside its target, which
// Commit renames over the target. Unless committed, the temporary is closed
// and removed when this goes out of scope (also when an exception passes),
// or by Abandon.
//
// A killed run cannot remove its temporary, so the next write of the same
// target does. Temporaries are named by slot: the prefix and 0, 1, 2, ...;
// the writer holds an advisory lock (flock) on its temporary from its
// creation until it is renamed or removed, and the kernel drops the lock
// when the writer dies however it ends. Before it makes its own temporary, a
// Replacement looks at the slots from 0 up to the first free one and removes
// each temporary that both its name and its lock prove stale: the name
// holds kTempMark before the slot number, the file is a regular file of the
// running user with no other name, and its lock can be taken (nobody alive
// writes it). A locked one belongs to a live writer and is kept, and its
// slot skipped. Anything else under such a name (another user's file, one
// with a second name, a folder, a FIFO, a file on a file system without
// locks) is kept too.
class Replacement {
 public:
  Replacement(std::string target, const ReplaceOptions& options);
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement() { Abandon(); }

  // 0 when the temporary was made, else the errno (step Create).
  const ReplaceResult& created() const { return created_; }
  int fd() const { return fd_.get(); }
  // The temporary's path, relative to the options' folderFd.
  const std::string& tempPath() const { return temp_; }

  // The mode Commit gives the file, in place of the options' one (a
  // temporary made for a mode stays 0600 until then).
  void SetMode(mode_t mode) { options_.mode = mode; }

  // Sets owner and mode, syncs as the options say, closes and renames the
  // temporary over the target. On a failure the temporary is removed.
  ReplaceResult Commit();
  // Closes and removes the temporary, if it is still there.
  void Abandon();

 private:
  std::string target_;
  std::string temp_;
  ReplaceOptions options_;
  Fd fd_;
  // The temporary's open file once more: its lock outlives the close of fd_
  // until the rename is done.
  Fd lock_;
  ReplaceResult created_;
  bool pending_ = false;  // the temporary exists and is not in place
};

// A file made without a name in its folder (O_TMPFILE) and given its name
// only once it is complete, for writing many files cheaply and safely:
// until Commit nothing of it can be seen, and a failure or a kill at any
// point before leaves nothing behind, neither a half-written file under the
// target's name nor a temporary. Commit links a new file under its name
// (linkat: it fails when anything took the name meanwhile, and follows no
// link standing there); a file that replaces an existing target is linked
// under a temporary name beside it (as a Replacement names its
// temporaries) and renamed over the target, whose blocks are freed after
// the rename. No fsync: the writer makes its files durable itself (syncfs).
// On a file system without unnamed files a Replacement does the work.
struct NewFileOptions {
  int folderFd = AT_FDCWD;  // the folder `target` is relative to (not owned)
  // The file's permission bits, set exactly (the umask not applied); none:
  // 0666 less the umask.
  std::optional<mode_t> mode = std::nullopt;
  // Its owner and group, set on Commit before the mode (a change the
  // system refuses is no failure).
  std::optional<FileOwner> owner = std::nullopt;
  bool replaces = false;  // the target exists: put in place by a rename
  // The process's umask when the caller knows it: a mode the creation gives
  // already needs no fchmod.
  std::optional<mode_t> umask = std::nullopt;
};

class NewFile {
 public:
  NewFile(std::string target, const NewFileOptions& options);
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { Abandon(); }

  // 0 when the file could be made, else the errno (step Create).
  const ReplaceResult& created() const { return named_ ? named_->created() : created_; }
  int fd() const { return named_ ? named_->fd() : fd_.get(); }

  // Sets owner and mode (once; Commit does it when it was not done).
  void Finish();
  // Finishes the file, gives it its name and closes it. On a failure
  // nothing is left. With `keepReplaced`, the descriptor that holds a
  // replaced file is moved there, for the caller to close (and so free its
  // blocks) where it holds up nobody; else it is closed here.
  ReplaceResult Commit(Fd* keepReplaced = nullptr);
  // Closes the file, leaving nothing, unless it was committed.
  void Abandon();

 private:
  int Link(const std::string& name) const;
  ReplaceResult PutOver(Fd& replaced);
  std::string target_;
  NewFileOptions options_;
  Fd fd_;
  ReplaceResult created_;
  bool finished_ = false;
  std::optional<Replacement> named_;  // where no unnamed file can be made
};

// The process's file mode creation mask, read without changing it (from
// /proc, or else set and put back).
mode_t CurrentUmask();

// The permission bits of a file of `wanted` bits that replaces one of
// `replaced` bits: no group or other bit the replaced file lacks, so that a
// replacement is never more open than what it replaces.
inline mode_t NoMoreOpenThan(mode_t wanted, mode_t replaced) { return wanted & (replaced | 07700); }

// Replaces `target` through a temporary beside it: `write` fills the
// temporary through its descriptor and returns 0 or an errno (step Write),
// then Commit puts it in place. On any failure the target is untouched and
// the temporary removed; an exception from `write` passes on after that.
ReplaceResult ReplaceThroughTemp(const std::string& target, const ReplaceOptions& options,
                                 const std::function<int(int fd)>& write);

}  // namespace kx::posix
