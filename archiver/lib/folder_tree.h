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
#include "platform/posix.h"

namespace kx::zip {

// The folders below a root, with their listings for case-insensitive
// matching. A folder on the way may be a symbolic link to a folder
// anywhere, as the backup read through it, when the link is trusted; a
// link owned by another user, one that leads nowhere or a loop is refused.
// Keys are the host names as the entries spell them, with a '/' before
// each ("" is the root).
class FolderTree {
 public:
  explicit FolderTree(posix::Fd root) { folders_.emplace("", Folder{std::move(root)}); }

  // The folder of `parts` (host names) below the root, made when missing,
  // or why it cannot be used: a file or an untrusted link on the way, or a
  // failing call.
  struct Found {
    int fd = -1;
    std::string key;
  };
  Result<Found> Resolve(const std::vector<std::string>& parts);

 private:
  struct Folder {
    explicit Folder(posix::Fd folder) : fd(std::move(folder)) {}
    posix::Fd fd;
    std::set<std::string> exact;               // host names
    std::map<std::string, std::string> upper;  // upper-cased host name -> host name
    bool loaded = false;
  };
  Result<posix::Fd> Open(Folder& parent, const std::string& part);
  void Load(Folder& f);
  static void Note(Folder& f, const std::string& host);
  std::optional<std::string> Match(Folder& f, const std::string& host);
  std::map<std::string, Folder> folders_;
};

}  // namespace kx::zip
