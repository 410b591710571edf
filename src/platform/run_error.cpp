// The one table from host errno values to DOS error numbers.
#include "platform/run_error.h"

#include <cerrno>
#include <cstring>

namespace kx {

int DosErrorForErrno(int err, ErrnoUse use) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return 70;  // permission denied / write-protected
    case ENOSPC:
    case EDQUOT:
      return 61;  // disk full
    case EEXIST:
      return 75;  // path/file access error (e.g. the folder exists)
    case EMFILE:
    case ENFILE:
      return 67;  // too many files open
    case ENOMEM:
      return 7;
    case EIO:
      return 57;
    case ENAMETOOLONG:
    case EINVAL:
      return 64;  // bad file name
    case ENOENT:
      // A missing folder on the way is "path not found"; anything else
      // missing is "file not found".
      return (use == ErrnoUse::Path || use == ErrnoUse::MakeDir) ? 76 : 53;
    case ENOTDIR:
      return 76;
    case EISDIR:
      return 75;
    case EBADF:
      return 52;
    default:
      return 57;
  }
}

void ThrowErrno(int err, ErrnoUse use, const std::string& detail) {
  throw RunError(DosErrorForErrno(err, use), detail + ": " + std::strerror(err));
}

}  // namespace kx
