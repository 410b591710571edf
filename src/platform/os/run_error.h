// Failures of platform operations, carried as DOS error numbers, and the
// exceptions that end a run.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kx {

// The DOS error numbers the program raises, traps and reports. The
// underlying value is the number the activity log and the screens show;
// a value outside this list is still a valid DosError (the trap reports it
// as an unknown error).
enum class DosError : int {
  IllegalFunctionCall = 5,  // a screen or text argument out of range
  OutOfMemory = 7,
  NotSameDevice = 17,  // a rename across drives
  BadFileNumber = 52,  // no file open on the channel
  FileNotFound = 53,
  BadFileMode = 54,  // a read on a file open for writing, or back
  DeviceIoError = 57,
  DiskFull = 61,
  InputPastEnd = 62,
  BadFileName = 64,
  TooManyFiles = 67,
  DeviceUnavailable = 68,    // a drive letter that names no drive
  PermissionDenied = 70,     // also a write-protected medium
  DiskNotReady = 71,         // a drive without its medium
  DiskMediaError = 72,       // an unformatted medium
  PathFileAccessError = 75,  // the name exists already, or is a folder
  PathNotFound = 76,
};

constexpr int NumberOf(DosError e) { return static_cast<int>(e); }

// One row per DOS error: its number, what it means, the message DOS's
// COPY shows for it (empty: COPY shows "Error n"), and the host errno
// values that become it.
struct DosErrorRow {
  DosError error;
  std::string_view meaning;
  std::string_view copyMessage;
  std::initializer_list<int> errnos;
};

// The row of an error, or nullptr for a number outside the table.
const DosErrorRow* RowOf(DosError e);

// What DOS's COPY shows for a failure: the row's message, else "Error n".
std::string CopyMessageFor(DosError e);

// A failing DOS operation. Only the error trap catches it.
struct RunError : std::runtime_error {
  DosError error;
  RunError(DosError dosError, const std::string& detail)
      : std::runtime_error(detail), error(dosError) {}
  int Number() const { return NumberOf(error); }
};

// What an errno means for the operation that failed; most errno values map
// the same way whatever the operation, a few depend on it.
enum class ErrnoUse {
  Open,     // opening or searching: ENOENT is "file not found" (53)
  Path,     // a folder on the way: ENOENT is "path not found" (76)
  MakeDir,  // making a folder: EEXIST is "path/file access error" (75)
  Other,
};

// The one table from errno to DOS error numbers.
DosError DosErrorForErrno(int err, ErrnoUse use = ErrnoUse::Other);

// Throws RunError with DosErrorForErrno(err, use); detail names the object.
[[noreturn]] void ThrowErrno(int err, ErrnoUse use, const std::string& detail);

// The end of a run when input that is not a terminal has ended while a key
// is awaited (only the platform's key waits throw it): unwinds to
// RunOnTerminal, which restores the terminal, writes the final screen and
// the note. Every other run ends by the frame returning its outcome.
struct RunEnded {
  std::string note;  // a one-line note for standard error, or empty
};

[[noreturn]] inline void EndRun(std::string note = {}) { throw RunEnded{std::move(note)}; }

}  // namespace kx
