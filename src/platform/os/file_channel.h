// The program's file channel: text files opened, used and closed within one
// operation. Written lines end in CR LF; a read line ends at CR LF, at a lone
// LF or at the end of the file.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/os/dos.h"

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

  // Closing flushes; a failed flush raises RunError (61 for a full disk).
  void Close();
  // Puts what was written on the disk: flushed, fsynced, and the file's
  // folder fsynced so its name survives a crash too. A failure raises
  // RunError; a file system that cannot sync a folder is no failure.
  void Sync();
  bool IsOpen() const { return file_ != nullptr; }

  // The next line without its end; RunError 62 past the end of the file.
  std::string ReadLine();
  bool AtEnd();
  void WriteLine(std::string_view text);  // text, CR, LF
  void Write(std::string_view text);

 private:
  void Open(const Dos& dos, std::string_view dosPath, Lookup lookup, const char* mode,
            bool reading);

  std::FILE* file_ = nullptr;
  std::string hostPath_;
  bool reading_ = false;  // opened for reading (else for writing)
};

}  // namespace kx
