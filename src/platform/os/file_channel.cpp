// The program's single text-file channel.
#include "platform/os/file_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os/dos.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx {
namespace {

// The open flags of an fopen mode.
int FlagsOf(const char* mode) {
  // Only the first letter counts, so "rb" takes the default. Truncation happens here through
  // O_TRUNC, since fdopen with "wb" does not truncate by itself.
  switch (mode[0]) {
    case 'w':
      return O_WRONLY | O_CREAT | O_TRUNC;
    case 'a':
      return O_WRONLY | O_CREAT | O_APPEND;
    default:
      return O_RDONLY;
  }
}

// Opens a regular file only: a FIFO, a device or a socket planted under
// the name is refused (75, "not a regular file") and never makes the open
// wait.
// Opens for appending; `created` tells whether the open made the file.
int OpenForAppend(const std::string& host, bool& created, int& err) {
  // Opening the existing file and creating it with O_EXCL are separate attempts, because a single
  // O_CREAT open would not tell which of the two happened. If the name appears between them, the
  // next pass opens it; if it keeps appearing and vanishing, three passes end with -1 and err at
  // EEXIST.
  for (int tries = 0; tries < 3; ++tries) {
    const int fd = OpenHostRegular(host, O_WRONLY | O_APPEND, 0, err);
    if (fd >= 0 || err != ENOENT) return fd;
    const int made = OpenHostRegular(host, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666, err);
    created = made >= 0;
    if (made >= 0 || err != EEXIST) return made;  // EEXIST: made by another writer meanwhile
  }
  return -1;
}

std::FILE* OpenHost(const std::string& host, const char* mode, std::string_view dosPath,
                    bool& created) {
  struct stat st {};
  // A failed stat is not reported here: a missing file may be about to be created, and otherwise
  // the open below gives the error.
  if (::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw RunError(DosError::PathFileAccessError, "is a folder: " + std::string(dosPath));
  }
  int err = 0;
  // Only the append branch sets this to true; a "wb" open leaves it false even when it makes the
  // file.
  created = false;
  posix::Fd fd(mode[0] == 'a' ? OpenForAppend(host, created, err)
                              : OpenHostRegular(host, FlagsOf(mode), 0666, err));
  if (!fd) ThrowErrno(err, ErrnoUse::Open, std::string(dosPath));
  std::FILE* f = ::fdopen(fd.get(), mode);
  if (f == nullptr) ThrowErrno(errno, ErrnoUse::Open, std::string(dosPath));
  // Until fdopen succeeds, fd owns the descriptor and closes it on a throw. Afterwards the stream
  // owns it, and without the release it would be closed twice.
  fd.release();
  return f;
}

}  // namespace

FileChannel::~FileChannel() {
  if (file_ != nullptr) std::fclose(file_);
}

void FileChannel::Open(const Dos& dos, std::string_view dosPath, Lookup lookup, const char* mode,
                       bool reading) {
  // A failed flush of the previous file throws here, before the new path is looked up or anything
  // is truncated.
  Close();
  const std::string host = dos.HostPath(dosPath, lookup);
  file_ = OpenHost(host, mode, dosPath, created_);
  hostPath_ = host;
  reading_ = reading;
}

void FileChannel::OpenRead(const Dos& dos, std::string_view dosPath) {
  Open(dos, dosPath, Lookup::Existing, "rb", true);
}

void FileChannel::Create(const Dos& dos, std::string_view dosPath) {
  Open(dos, dosPath, Lookup::NewName, "wb", false);
}

void FileChannel::Append(const Dos& dos, std::string_view dosPath) {
  Open(dos, dosPath, Lookup::NewName, "ab", false);
}

void FileChannel::Replace(const Dos& dos, std::string_view dosPath) {
  Close();
  const std::string host = dos.HostPath(dosPath, Lookup::NewName);
  struct stat st {};
  const bool exists = ::stat(host.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    throw RunError(DosError::PathFileAccessError, "is a folder: " + std::string(dosPath));
  }
  posix::ReplaceOptions options{.sync = posix::Sync::FileAndFolder};
  // Keeps the permission, set-id and sticky bits and drops the file type. A new name has no mode
  // to copy and gets 0666 less the umask.
  if (exists) options.mode = st.st_mode & 07777;
  auto replacement = std::make_unique<posix::Replacement>(host, options);
  if (const posix::ReplaceResult& r = replacement->created(); !r.ok())
    ThrowErrno(r.error, ErrnoUse::Open, std::string(dosPath));
  // The stream writes through a copy of the temporary's descriptor; the
  // replacement keeps its own for the fsync and the rename.
  const int copy = ::dup(replacement->fd());
  std::FILE* f = copy < 0 ? nullptr : ::fdopen(copy, "wb");
  if (f == nullptr) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    if (copy >= 0) ::close(copy);
    ThrowErrno(err, ErrnoUse::Open, std::string(dosPath));
  }
  // The members change only once nothing further can fail, so a throw above leaves the channel
  // closed and the local replacement removes its temporary.
  file_ = f;
  replacing_ = std::move(replacement);
  hostPath_ = host;
  reading_ = false;
}

void FileChannel::Commit() {
  if (file_ == nullptr || !replacing_) throw RunError(DosError::BadFileNumber, "no file replaced");
  // Both members are emptied before anything can fail: on a throw the channel is already closed,
  // and the local replacement removes the temporary as it goes out of scope.
  std::FILE* f = std::exchange(file_, nullptr);
  const std::unique_ptr<posix::Replacement> replacement = std::move(replacing_);
  int err = 0;
  // The stream's buffer must reach the file before the replacement fsyncs and renames it. The
  // first error is kept, so a later fclose cannot hide the cause.
  if (std::fflush(f) != 0) err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (err != 0) ThrowErrno(err, ErrnoUse::Other, hostPath_);  // the temporary goes, the file stays
  if (const posix::ReplaceResult r = replacement->Commit(); !r.ok())
    ThrowErrno(r.error, ErrnoUse::Other, hostPath_);
}

void FileChannel::GiveUpReplacement() {
  // The result is ignored because the written data is being discarded anyway.
  std::fclose(std::exchange(file_, nullptr));
  replacing_.reset();  // removes the temporary
}

void FileChannel::Close() {
  if (file_ == nullptr) return;
  if (replacing_) return GiveUpReplacement();
  std::FILE* f = file_;
  // Cleared before the possible throw, so that the destructor does not close the same stream
  // again.
  file_ = nullptr;
  int err = 0;
  if (std::fflush(f) != 0) err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (err != 0) ThrowErrno(err, ErrnoUse::Other, hostPath_);
}

void FileChannel::Sync(SyncFolder folder) {
  if (file_ == nullptr) throw RunError(DosError::BadFileNumber, "no file open");
  // fsync sees only what has left the stream's buffer, hence the flush first.
  if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0)
    ThrowErrno(errno, ErrnoUse::Other, hostPath_);
  if (folder == SyncFolder::No) return;
  if (const int err = posix::SyncParentFolder(hostPath_); err != 0 && err != EINVAL)
    ThrowErrno(err, ErrnoUse::Other, hostPath_);
}

std::string FileChannel::ReadLine() {
  if (file_ == nullptr) throw RunError(DosError::BadFileNumber, "no file open");
  if (!reading_) throw RunError(DosError::BadFileMode, "file not opened for reading: " + hostPath_);
  std::string line;
  // The first character is read apart from the loop to tell an empty line from the end of the
  // file: "a\r\n\nb" gives "a", "", "b", and the fourth call throws InputPastEnd.
  int c = std::getc(file_);
  if (c == EOF) {
    if (std::ferror(file_)) ThrowErrno(errno, ErrnoUse::Other, hostPath_);
    throw RunError(DosError::InputPastEnd, "read past the end of " + hostPath_);
  }
  while (c != EOF && c != '\n') {
    line += static_cast<char>(c);
    c = std::getc(file_);
  }
  if (c == EOF && std::ferror(file_)) ThrowErrno(errno, ErrnoUse::Other, hostPath_);
  // Just one CR goes, and only before an LF: "a\r\r\n" gives "a\r", and a final "a\r" without LF
  // keeps its CR.
  if (c == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool FileChannel::AtEnd() {
  if (file_ == nullptr || !reading_) return true;
  const int c = std::getc(file_);
  if (c == EOF) return true;
  // Puts the peeked character back for the next ReadLine.
  std::ungetc(c, file_);
  return false;
}

void FileChannel::Write(std::string_view text) {
  if (file_ == nullptr) throw RunError(DosError::BadFileNumber, "no file open");
  if (reading_) throw RunError(DosError::BadFileMode, "file not opened for writing: " + hostPath_);
  // Comes after the checks, so even an empty write throws on a closed or reading channel.
  if (text.empty()) return;
  // The stream buffers, so a full disk may show only in a later write, Sync, Commit or Close.
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    ThrowErrno(errno, ErrnoUse::Other, hostPath_);
  }
}

void FileChannel::WriteLine(std::string_view text) {
  Write(text);
  Write("\r\n");
}

}  // namespace kx
