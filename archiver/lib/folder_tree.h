// The destination's folders as pkunzip finds or makes them.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/failure.h"
#include "platform/os/dos.h"
#include "platform/os/posix.h"

namespace kx::zip {

// A folder pkunzip must write nothing into, at any depth (the -k option):
// what it is on disk, and its DOS path for messages (escaped).
struct KeptOutFolder {
  struct stat st {};
  std::string shown;
};

// The folder a DOS path names, to keep out of; why not when it is no
// existing folder.
Result<KeptOutFolder> FindKeptOutFolder(const Dos& dos, const std::string& dosPath);

// The destination of an extraction, a DOS path, opened; when it is missing
// on a mapped drive whose medium is there, it is made with the folders on
// the way, in capitals, as DOS makes folders. Why not otherwise: an
// unmapped drive, a missing medium, a file in the way, a failing call.
Result<posix::Fd> OpenDestination(const Dos& dos, const std::string& dosPath);

// The folders below a root, with their listings for case-insensitive
// matching. A folder on the way may be a symbolic link to a folder
// anywhere, as the backup read through it, when the link is trusted; a
// link owned by another user, one that leads nowhere or a loop is refused.
// Keys are the host names as the entries spell them, with a '/' before
// each ("" is the root).
//
// Nothing is made or found inside a kept-out folder: each folder is checked
// where it really lies (walking ".." on disk), so neither a letter-case
// variant of its name nor a link leading into it gets there.
class FolderTree {
 public:
  explicit FolderTree(posix::Fd root, std::vector<KeptOutFolder> keepOut = {});

  // The folder of `parts` (host names) below the root, made when missing,
  // or why it cannot be used: a file or an untrusted link on the way, a
  // kept-out folder, or a failing call.
  // `made`: the folder was made by this tree, so that it holds nothing but
  // the folders the tree made in it (and the files written there since).
  struct Found {
    int fd = -1;
    std::string key;
    bool made = false;
  };
  Result<Found> Resolve(const std::vector<std::string>& parts);

  // The refusal for writing into the folder `fd` when it lies in a
  // kept-out folder (or where it lies cannot be told), else nothing.
  std::optional<Failure> KeptOut(int fd) const;

  // Whether the folder of `key` (one Resolve gave) holds a folder `host`
  // that the tree made or found there.
  bool HasFolder(const std::string& key, const std::string& host) const;

 private:
  struct Folder {
    Folder(posix::Fd folder, const KeptOutFolder* in) : fd(std::move(folder)), keptOut(in) {}
    posix::Fd fd;
    const KeptOutFolder* keptOut;              // the kept-out folder it lies in, if any
    std::set<std::string> exact;               // host names
    std::map<std::string, std::string> upper;  // upper-cased host name -> host name
    bool loaded = false;
    bool made = false;  // by this tree
  };
  // A folder opened: its descriptor, and whether this tree made it.
  struct Opened {
    posix::Fd fd;
    bool made = false;
  };
  Result<Opened> Open(Folder& parent, const std::string& part);
  static Result<posix::Fd> OpenThroughLink(int parentFd, const std::string& actual);
  const KeptOutFolder* Holding(int fd) const;
  Failure Refusal(const KeptOutFolder* k) const;
  void Load(Folder& f);
  static void Note(Folder& f, const std::string& host);
  std::optional<std::string> Match(Folder& f, const std::string& host);
  std::vector<KeptOutFolder> keepOut_;
  const KeptOutFolder unplaced_;  // stands for a folder whose place cannot be told
  std::map<std::string, Folder> folders_;
};

}  // namespace kx::zip
