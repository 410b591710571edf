// The program's file channel: text files opened, used and closed within one
// operation. Written lines end in CR LF; a read line ends at CR LF, at a lone
// LF or at the end of the file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/dos.h"
#include "platform/os/posix.h"

namespace kx {

class FileChannel {
 public:
  FileChannel() = default;
  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;
  ~FileChannel();

  // Each open first closes what the channel held. Failures raise RunError
  // (53 missing file, 76 missing folder, 70 denied, 61 full, ...).
  void OpenRead(const Dos& dos, std::string_view dosPath);
  void Create(const Dos& dos, std::string_view dosPath);  // truncates
  void Append(const Dos& dos, std::string_view dosPath);  // creates when missing
  // Writes a new file in place of the old one: the lines go to a temporary
  // beside it, and Commit puts them in place, so that a run killed at any
  // point leaves the old file or the new one whole. The new file keeps the
  // old one's mode. Whatever else ends the channel (Close, another open, the
  // channel's end) removes the temporary and leaves the old file.
  void Replace(const Dos& dos, std::string_view dosPath);
  // Puts a replacement in place: flushed, fsynced, renamed over the file and
  // the folder fsynced. A failure raises RunError and leaves the old file.
  void Commit();

  // Closing flushes; a failed flush raises RunError (61 for a full disk).
  // A replacement not committed is given up.
  void Close();
  // Puts what was written on the disk: flushed, fsynced, and (with
  // SyncFolder::Yes) the file's folder fsynced so its name survives a crash
  // too. A failure raises RunError; a file system that cannot sync a folder
  // is no failure.
  enum class SyncFolder { No, Yes };
  void Sync(SyncFolder folder = SyncFolder::Yes);
  bool IsOpen() const { return file_ != nullptr; }
  // Whether the last Append made the file (its name is new in the folder).
  bool Created() const { return created_; }

  // The next line without its end; RunError 62 past the end of the file.
  std::string ReadLine();
  bool AtEnd();
  void WriteLine(std::string_view text);  // text, CR, LF
  void Write(std::string_view text);

 private:
  void Open(const Dos& dos, std::string_view dosPath, Lookup lookup, const char* mode,
            bool reading);

  void GiveUpReplacement();

  std::FILE* file_ = nullptr;
  std::unique_ptr<posix::Replacement> replacing_;  // while Replace writes
  std::string hostPath_;
  bool reading_ = false;  // opened for reading (else for writing)
  bool created_ = false;
};

}  // namespace kx
