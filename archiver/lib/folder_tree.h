// The destination's folders as pkunzip finds or makes them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/failure.h"
#include "platform/posix.h"

namespace kx::zip {

// The folders below a root, each opened without following links, with
// their listings for case-insensitive matching. Keys are the upper-cased
// components with a '/' before each ("" is the root).
class FolderTree {
 public:
  explicit FolderTree(posix::Fd root) { folders_.emplace("", Folder{std::move(root)}); }

  // The folder of `parts` below the root (made when missing), or why it
  // cannot be used: a link or a file on the way, or a failing call.
  struct Found {
    int fd = -1;
    std::string key;
  };
  Result<Found> Resolve(const std::vector<std::string>& parts);

  // The existing name in a folder that matches `name` (exact first, then
  // ignoring letter case), as a host name.
  std::optional<std::string> Existing(const std::string& key, const std::string& name) {
    return Match(folders_.at(key), name);
  }

 private:
  struct Folder {
    explicit Folder(posix::Fd folder) : fd(std::move(folder)) {}
    posix::Fd fd;
    std::set<std::string> exact;               // host names
    std::map<std::string, std::string> upper;  // upper-cased code page 437 -> host name
    bool loaded = false;
  };
  Result<posix::Fd> Open(Folder& parent, const std::string& part);
  void Load(Folder& f);
  static void Note(Folder& f, const std::string& host);
  std::optional<std::string> Match(Folder& f, const std::string& cp437);
  std::map<std::string, Folder> folders_;
};

}  // namespace kx::zip
