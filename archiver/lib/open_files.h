// The processes that hold files open, as /proc shows them: pkunzip names
// them when it replaces such a file, since a running program keeps reading
// the replaced one until it opens the file again.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kx::zip {

// Files held open by processes, by device and inode. /proc is read once,
// at the first question; processes whose descriptors this one may not read
// are passed over.
class OpenFiles {
 public:
  struct Holder {
    pid_t pid;
    std::string command;  // /proc/PID/comm, as the kernel gives it
  };
  // The processes that hold the file open, in pid order.
  std::vector<Holder> Holders(dev_t dev, ino_t ino);
  // Whether any process holds the file open.
  bool Held(dev_t dev, ino_t ino);

 private:
  void Scan();
  bool scanned_ = false;
  std::map<std::pair<dev_t, ino_t>, std::vector<pid_t>> open_;
};

}  // namespace kx::zip
