#include "lib/gather_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/commands.h"
#include "lib/entry_names.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"

namespace kx::zip {
namespace {

// The longest exact host path an entry takes along (the central record's
// extra fields share 65,535 bytes with the timestamp, ZIP64 and piece
// index fields).
constexpr std::size_t kMaxExactPath = 16u << 10;

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A found file's path below its drive's root, in host bytes. The search
// walks from the root, so the host path starts with it and holds the
// folder names as they are on disk; otherwise the DOS path's folders stand
// before the file's host name.
std::string RelativePath(const FoundFile& f, const Dos& dos) {
  std::string root = dos.Root(f.dosPath[0]);
  if (root.empty() || root.back() != '/') root += '/';
  if (f.hostPath.compare(0, root.size(), root) == 0) return f.hostPath.substr(root.size());
  std::string rel = Cp437NameToUtf8(f.dosPath.substr(std::min<std::size_t>(3, f.dosPath.size())));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const auto slash = rel.rfind('/');
  return (slash == std::string::npos ? "" : rel.substr(0, slash + 1)) + BaseName(f.hostPath);
}

// A file as messages name it: its DOS path with the host names, escaped.
std::string ShownFile(char drive, std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return ShownHost(std::string(1, drive) + ":\\" + rel);
}

std::string LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

// A note when a file's time does not fit the ZIP time fields (both are
// written clamped, never wrapped).
void NoteTime(const PlannedEntry& p, std::vector<std::string>& notes) {
  const std::time_t kept = TimestampTime(p.mtime);
  if (kept != p.mtime) {
    notes.push_back(p.shownPath + ": its time " + LocalTime(p.mtime) +
                    " is outside what ZIP timestamps hold; stored as " + LocalTime(kept));
  } else if (!DosTimeHolds(p.mtime)) {
    notes.push_back(p.shownPath + ": its time " + LocalTime(p.mtime) +
                    " is outside the DOS date range (1980 to 2107); the extended timestamp "
                    "keeps it");
  }
}

// What a found file is now, through any link; false after naming why it
// is not taken.
bool Examine(const FoundFile& f, const std::string& shown, struct stat& st, Gathered& g) {
  const posix::Fd fd(OpenHostPath(f.hostPath, O_PATH));
  if (fd && ::fstat(fd.get(), &st) == 0) return true;
  if (errno == ENOENT)
    g.notes.push_back(shown + ": no longer exists, passed over");
  else
    g.problems.push_back(shown + ": " + std::strerror(errno) + "; not stored");
  return false;
}

// Takes one found file, unless it is the archive, a temporary, a second
// file for a stored name or a name too long to store.
void Take(const FoundFile& f, bool paths, const Dos& dos, const struct stat* archive, Gathered& g) {
  if (f.name.find(posix::kTempMark) != std::string::npos) return;
  const std::string rel = RelativePath(f, dos);
  PlannedEntry p;
  p.shownPath = ShownFile(f.dosPath[0], rel);
  struct stat st {};
  if (!Examine(f, p.shownPath, st, g)) return;
  if (!S_ISREG(st.st_mode) || (archive != nullptr && posix::SameFile(st, *archive))) return;
  p.name = paths ? rel : BaseName(f.hostPath);
  p.hostPath = f.hostPath;
  p.size = static_cast<std::uint64_t>(st.st_size);
  p.mtime = st.st_mtime;
  p.mode = st.st_mode;
  p.owner = {st.st_uid, st.st_gid};
  p.stamp = FileStamp::Of(st);
  const StoredName stored = EncodeName(p.name);
  if (stored.name.size() > kMax16 || stored.extra.size() > kMaxExactPath) {
    g.problems.push_back(p.shownPath + ": the name is too long for a ZIP entry; not stored");
    return;
  }
  const auto [it, fresh] = g.byName.emplace(p.name, g.files.size());
  if (!fresh) {
    const PlannedEntry& first = g.files[it->second];
    if (first.stamp.dev == p.stamp.dev && first.stamp.ino == p.stamp.ino) return;  // reached twice
    g.problems.push_back(p.shownPath + ": the name " + ShownHost(p.name) + " is taken already by " +
                         first.shownPath + "; not stored");
    return;
  }
  NoteTime(p, g.notes);
  g.files.push_back(std::move(p));
}

}  // namespace

Gathered GatherFiles(const std::vector<std::string>& specs, bool paths, const Dos& dos,
                     const struct stat* archive, std::ostream& err) {
  Gathered g;
  for (const auto& spec : specs) {
    const SearchResult found = dos.Search(spec);
    for (const SearchProblem& problem : found.problems) {
      g.problems.push_back(Shown(problem.dosPath) + ": " + problem.reason +
                           (problem.folder ? "; not searched" : "; not stored"));
    }
    if (found.files.empty() && found.problems.empty())
      err << "pkzip: " << Shown(dos.FullDosPath(spec)) << ": no files found\n";
    for (const auto& f : found.files) Take(f, paths, dos, archive, g);
  }
  return g;
}

}  // namespace kx::zip
