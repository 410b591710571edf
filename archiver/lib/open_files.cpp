/*
 * Maps the device and inode of each regular file found open under /proc to the processes holding
 * it. Both queries run the scan on first use and share its result, so files opened or closed later
 * are not noticed.
 */
#include "lib/open_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/os/posix.h"

namespace kx::zip {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Command(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

void OpenFiles::Scan() {
  scanned_ = true;
  posix::FolderEntries processes(std::string("/proc"));
  for (const posix::FolderEntry& p : processes) {
    if (!AllDigits(p.name)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(p.name)));
    const std::string fds = "/proc/" + std::string(p.name) + "/fd";
    posix::FolderEntries entries(fds);  // one we may not read yields nothing
    for (const posix::FolderEntry& fd : entries) {
      struct stat st {};
      if (::stat((fds + "/" + std::string(fd.name)).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        continue;
      auto& pids = open_[{st.st_dev, st.st_ino}];
      // A process's descriptors are visited together, so comparing with the last pid is enough to
      // list it once however many descriptors it has on the file.
      if (pids.empty() || pids.back() != pid) pids.push_back(pid);
    }
  }
  for (auto& [file, pids] : open_) std::sort(pids.begin(), pids.end());
}

std::vector<OpenFiles::Holder> OpenFiles::Holders(dev_t dev, ino_t ino) {
  if (!scanned_) Scan();
  std::vector<Holder> out;
  const auto it = open_.find({dev, ino});
  if (it == open_.end()) return out;
  // The command is read now, not during the scan; a process that has ended since gives an empty
  // one.
  for (const pid_t pid : it->second) out.push_back({pid, Command(pid)});
  return out;
}

bool OpenFiles::Held(dev_t dev, ino_t ino) {
  if (!scanned_) Scan();
  return open_.count({dev, ino}) != 0;
}

}  // namespace kx::zip
