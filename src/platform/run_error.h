// Failures of platform operations, carried as DOS error numbers, and the
// exceptions that end a run.
#pragma once

#include <stdexcept>
#include <string>

namespace kx {

// A failing DOS operation. Only the error trap catches it.
struct RunError : std::runtime_error {
  int number;
  RunError(int dosNumber, const std::string& detail)
      : std::runtime_error(detail), number(dosNumber) {}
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
int DosErrorForErrno(int err, ErrnoUse use = ErrnoUse::Other);

// Throws RunError with DosErrorForErrno(err, use); detail names the object.
[[noreturn]] void ThrowErrno(int err, ErrnoUse use, const std::string& detail);

// The normal end of a run: unwinds to main, which restores the terminal,
// writes the final screen and exits with status 0.
struct RunEnded {
  std::string note;  // a one-line note for standard error, or empty
};

[[noreturn]] inline void EndRun(std::string note = {}) { throw RunEnded{std::move(note)}; }

}  // namespace kx
