// Folder trees deeper than the host's path limit, removed through
// descriptors since no whole path to them can be used.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kx::testing {

// Removes the entry `name` of the folder dirFd and everything below it.
inline void RemoveDeep(int dirFd, const std::string& name) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(dirFd, name.c_str(), 0);
    return;
  }
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::dup(fd))) {
    while (const dirent* e = ::readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.emplace_back(e->d_name);
    ::closedir(dir);
  }
  for (const std::string& n : names) RemoveDeep(fd, n);
  ::close(fd);
  ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace kx::testing
