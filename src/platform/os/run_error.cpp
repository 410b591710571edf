// The one table of DOS errors: numbers, meanings, COPY's messages and the
// host errno values behind them.
#include "platform/os/run_error.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/os/posix.h"

namespace kx {

namespace {

// An errno value not listed here is a device I/O error (57).
constexpr DosErrorRow kDosErrors[] = {
    {DosError::IllegalFunctionCall, "illegal function call", "Invalid function", {}},
    {DosError::OutOfMemory, "out of memory", "Insufficient memory", {ENOMEM}},
    {DosError::NotSameDevice, "not the same device", "Not same device", {}},
    {DosError::BadFileNumber, "bad file number", "Invalid handle", {EBADF}},
    {DosError::FileNotFound, "file not found", "File not found", {ENOENT}},
    {DosError::BadFileMode, "bad file mode", "Invalid access code", {}},
    {DosError::DeviceIoError, "device I/O error", "General failure", {EIO}},
    {DosError::DiskFull, "disk full", "Insufficient disk space", {ENOSPC, EDQUOT}},
    {DosError::InputPastEnd, "input past end of file", "Read fault", {}},
    {DosError::BadFileName, "bad file name", "Invalid filename", {ENAMETOOLONG, EINVAL}},
    {DosError::TooManyFiles, "too many files", "Too many open files", {EMFILE, ENFILE}},
    {DosError::DeviceUnavailable, "device unavailable", "Invalid drive specification", {}},
    {DosError::PermissionDenied,
     "permission denied",
     "Access denied",
     {EACCES, EPERM, EROFS, ETXTBSY}},
    {DosError::DiskNotReady, "disk not ready", "Not ready error", {}},
    {DosError::DiskMediaError, "disk media error", "General failure", {}},
    {DosError::PathFileAccessError,
     "path/file access error",
     "File creation error",
     {EEXIST, EISDIR, posix::kNotRegularFile}},
    {DosError::PathNotFound, "path not found", "Path not found", {ENOTDIR}},
};

}  // namespace

// The scan compares error values, not positions, so row order doesn't matter here. A DosError may
// hold a number outside the enumerators, so nullptr is an ordinary answer and callers must test
// for it. A returned pointer refers to the static table and stays valid for the whole run.
const DosErrorRow* RowOf(DosError e) {
  for (const DosErrorRow& row : kDosErrors) {
    if (row.error == e) return &row;
  }
  return nullptr;
}

// FileNotFound gives "File not found"; a value without a row, such as 99, gives "Error 99".
std::string CopyMessageFor(DosError e) {
  const DosErrorRow* row = RowOf(e);
  if (row != nullptr && !row->copyMessage.empty()) return std::string(row->copyMessage);
  return "Error " + std::to_string(NumberOf(e));
}

DosError DosErrorForErrno(int err, ErrnoUse use) {
  // The first row listing the errno wins, so an errno put into a second row would never be reached
  // there.
  for (const DosErrorRow& row : kDosErrors) {
    for (int e : row.errnos) {
      if (e != err) continue;
      // A missing folder on the way is "path not found"; anything else
      // missing is "file not found".
      if (row.error == DosError::FileNotFound &&
          (use == ErrnoUse::Path || use == ErrnoUse::MakeDir))
        return DosError::PathNotFound;
      // ENOENT arrives here as 53 for Open and Other, while Path and MakeDir have already left
      // with 76. EEXIST needs no special case: its row gives 75 for every use.
      return row.error;
    }
  }
  return DosError::DeviceIoError;
}

// Several errno values share one DOS number (EACCES and EROFS both become 70), so the errno's own
// text is added to the detail to keep them apart.
void ThrowErrno(int err, ErrnoUse use, const std::string& detail) {
  throw RunError(DosErrorForErrno(err, use), detail + ": " + posix::ErrorText(err));
}

}  // namespace kx
