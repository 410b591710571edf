// pkzip [options] ARCHIVE FILESPEC...
//   -a       add (the default): new files are added, entries of the same
//            name (compared case-insensitively) are replaced
//   -f       freshen: only entries whose file on disk is newer are replaced
//   -u       update: add new files and replace entries whose file is newer
//   -P, -p   store each file's path (without drive and leading backslash)
//   -eb      best compression: bzip2 (ZIP method 12, see commands.h), read
//            by Info-ZIP's unzip 6 and PKZIP 4.6 and later, not by DOS PKUNZIP 2
//   -ex      maximum compression (levels 7 and 10, see commands.h); -en
//            normal, -ef fast, -es super fast,
//            -e0 store only; -e1 .. -e12 a libdeflate level directly
//   -jN      use N compression threads (default: every usable processor)
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <ostream>

#include "lib/archive_writer.h"
#include "lib/commands.h"
#include "platform/cp437.h"
#include "platform/posix.h"
#include "platform/run_error.h"

namespace kx::zip {
namespace {

enum class Mode { Add, Freshen, Update };

struct PkzipOptions {
  Mode mode = Mode::Add;
  bool paths = false;
  int level = kLevelNormal;
  bool maximum = false;  // -ex: small files get their own level
  bool best = false;     // -eb: bzip2
  unsigned threads = 0;
  std::string archive;
  std::vector<std::string> specs;
};

// Applies one option text (without its - or /); false when unknown.
bool ApplyOption(const std::string& text, PkzipOptions& o) {
  const std::string t = Lower(text);
  if (t == "a")
    o.mode = Mode::Add;
  else if (t == "f")
    o.mode = Mode::Freshen;
  else if (t == "u")
    o.mode = Mode::Update;
  else if (t == "p")
    o.paths = true;
  else if (t == "eb")
    o.level = kLevelBestSmallFiles, o.maximum = false, o.best = true;
  else if (t == "ex")
    o.level = kLevelMaximum, o.maximum = true, o.best = false;
  else if (t == "en")
    o.level = kLevelNormal, o.maximum = false, o.best = false;
  else if (t == "ef")
    o.level = 3, o.maximum = false, o.best = false;
  else if (t == "es")
    o.level = 1, o.maximum = false, o.best = false;
  else if (t.size() >= 2 && t[0] == 'e' && t.size() <= 3 &&
           std::all_of(t.begin() + 1, t.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int level = std::stoi(t.substr(1));
    if (level > 12) return false;
    o.level = level;
    o.maximum = false;
    o.best = false;
  } else if (t.size() >= 2 && t[0] == 'j' &&
             std::all_of(t.begin() + 1, t.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
             t.size() <= 5) {
    o.threads = static_cast<unsigned>(std::stoi(t.substr(1)));
  } else {
    return false;
  }
  return true;
}

// The stored name of a found file.
std::string StoredName(const FoundFile& f, bool paths) {
  if (!paths) return f.name;
  std::string p = f.dosPath;
  const auto colon = p.find(':');
  if (colon != std::string::npos) p = p.substr(colon + 1);
  while (!p.empty() && p.front() == '\\') p.erase(0, 1);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

bool IsNewer(const PlannedEntry& file, const CatalogEntry& entry) {
  if (entry.hasTimestamp) return file.mtime > entry.record.mtime;
  return DosDateTime(file.mtime) > entry.record.dosTime;
}

// The options and the archive and filespecs; false (after a message) for a
// bad command line.
bool ParseArguments(const std::vector<std::string>& args, PkzipOptions& o, std::ostream& err) {
  std::vector<std::string> rest;
  if (!SplitOptions(
          args, "pkzip", [&o](const std::string& t) { return ApplyOption(t, o); }, rest, err)) {
    return false;
  }
  if (!rest.empty()) {
    o.archive = rest.front();
    o.specs.assign(rest.begin() + 1, rest.end());
  }
  if (o.archive.empty() || o.specs.empty()) {
    err << "pkzip: usage: pkzip [-a|-f|-u] [-P] [-ex|-eb] ARCHIVE FILESPEC...\n";
    return false;
  }
  o.archive = WithZipExtension(o.archive);
  return true;
}

// Where the archive is: an existing file, or (when adding) a new name.
struct ArchiveTarget {
  std::string host;
  bool exists = true;
  struct stat st {};
};

Result<ArchiveTarget> ResolveArchive(const PkzipOptions& o, const Dos& dos) {
  ArchiveTarget a;
  try {
    a.host = dos.HostPath(o.archive, Lookup::Existing);
  } catch (const RunError& e) {
    if (o.mode == Mode::Freshen) return Failure{"archive not found"};
    if (e.error != DosError::FileNotFound) return Failure{e.what()};
    a.exists = false;
  }
  if (!a.exists) {
    try {
      a.host = dos.HostPath(o.archive, Lookup::NewName);
    } catch (const RunError& e) {
      return Failure{e.what()};
    }
    return a;
  }
  if (::stat(a.host.c_str(), &a.st) != 0 || !S_ISREG(a.st.st_mode)) return Failure{"not a file"};
  return a;
}

// Whether a found file is the archive itself (under another name or a
// link). The search gave size and time already; only a file of the
// archive's size can be it.
bool IsTheArchive(const FoundFile& f, const ArchiveTarget& a) {
  if (!a.exists || f.size != static_cast<std::uint64_t>(a.st.st_size)) return false;
  struct stat st {};
  if (::stat(f.hostPath.c_str(), &st) != 0) return true;
  return posix::SameFile(st, a.st);
}

// The files named by the filespecs, once each by stored name.
struct Gathered {
  std::vector<PlannedEntry> files;
  std::map<std::string, std::size_t> byName;  // upper-cased stored name -> file
};

Gathered GatherFiles(const PkzipOptions& o, const Dos& dos, const ArchiveTarget& archive,
                     std::ostream& err) {
  Gathered g;
  for (const auto& spec : o.specs) {
    const auto found = dos.Find(spec);
    if (found.empty()) err << "pkzip: " << Shown(dos.FullDosPath(spec)) << ": no files found\n";
    for (const auto& f : found) {
      if (IsTheArchive(f, archive) || f.name.find(posix::kTempMark) != std::string::npos) continue;
      PlannedEntry p;
      p.name = StoredName(f, o.paths);
      p.hostPath = f.hostPath;
      p.shownPath = Shown(f.dosPath);
      p.size = f.size;
      p.mtime = f.modified;
      if (!g.byName.emplace(UpperAscii(p.name), g.files.size()).second) {
        err << "pkzip: " << p.shownPath << ": the name " << Shown(p.name)
            << " is taken already, skipped\n";
        continue;
      }
      g.files.push_back(std::move(p));
    }
  }
  return g;
}

// The existing archive, read for the entries it keeps.
struct OldArchive {
  std::optional<ArchiveHandle> handle;
  std::vector<CatalogEntry> catalog;
};

Result<OldArchive> OpenOld(const ArchiveTarget& archive) {
  OldArchive old;
  if (!archive.exists) return old;
  auto handle = ArchiveHandle::Open(archive.host);
  if (!handle) return Failure{"not a usable archive: " + handle.failure().reason};
  auto catalog = handle->Catalog();
  if (!catalog) return Failure{"not a usable archive: " + catalog.failure().reason};
  old.handle.emplace(std::move(*handle));
  old.catalog = std::move(*catalog);
  return old;
}

// The new archive's entries and what changes.
struct Plan {
  std::vector<PlannedEntry> entries;
  std::size_t added = 0, replaced = 0;
};

// The old entries in their order, replaced in place where a file takes
// over, then the files that are new; each change is shown on `out`.
Result<Plan> PlanEntries(const PkzipOptions& o, const Gathered& g,
                         const std::vector<CatalogEntry>& catalog, std::ostream& out) {
  Plan plan;
  std::vector<bool> used(g.files.size(), false);
  for (const auto& e : catalog) {
    const auto it = g.byName.find(UpperAscii(e.record.name));
    const bool named = it != g.byName.end();
    if (named && used[it->second]) continue;  // a later duplicate of a replaced entry
    if (named && (o.mode == Mode::Add || IsNewer(g.files[it->second], e))) {
      used[it->second] = true;
      plan.entries.push_back(g.files[it->second]);
      out << (o.mode == Mode::Add ? "  Updating: " : "Freshening: ")
          << Shown(plan.entries.back().name) << "\n";
      ++plan.replaced;
      continue;
    }
    if (named) used[it->second] = true;  // not newer: kept, not added again
    if (e.encrypted) return Failure{Shown(e.record.name) + ": encrypted entries cannot be kept"};
    PlannedEntry k;
    k.name = e.record.name;
    k.fromOld = true;
    k.old = e;
    plan.entries.push_back(std::move(k));
  }
  if (o.mode == Mode::Freshen) return plan;
  for (std::size_t i = 0; i < g.files.size(); ++i) {
    if (used[i]) continue;
    plan.entries.push_back(g.files[i]);
    out << "    Adding: " << Shown(g.files[i].name) << "\n";
    ++plan.added;
  }
  return plan;
}

WriteOptions ChooseWriteOptions(const PkzipOptions& o) {
  WriteOptions w;
  w.level = o.level;
  if (o.maximum) {
    w.smallFileLevel = kLevelMaximumSmallFiles;
    w.smallFileMax = kSmallFileMax;
  }
  if (o.best) {
    w.bzip2 = true;
    w.smallFileMax = kBestDeflateMax;
  }
  w.threads = o.threads > 0 ? o.threads : UsableCpus();
  return w;
}

// The whole run after the command line; the failure is the reason shown
// after the archive's name.
Result<> Pkzip(const PkzipOptions& o, const Dos& dos, const std::string& shownArchive,
               std::ostream& out, std::ostream& err) {
  const auto archive = ResolveArchive(o, dos);
  if (!archive) return archive.failure();
  const Gathered gathered = GatherFiles(o, dos, *archive, err);
  if (gathered.files.empty()) return Failure{"nothing to do: no files found"};
  const auto old = OpenOld(*archive);
  if (!old) return old.failure();
  const auto plan = PlanEntries(o, gathered, old->catalog, out);
  if (!plan) return plan.failure();
  if (plan->replaced + plan->added == 0) {
    out << "pkzip: " << shownArchive << ": nothing to freshen, archive unchanged\n";
    return {};
  }
  const ArchiveHandle* oldHandle = old->handle ? &*old->handle : nullptr;
  const WriteOptions w = ChooseWriteOptions(o);
  const auto written = ReplaceAtomically(
      archive->host, [&](int fd) { return WriteArchive(fd, plan->entries, oldHandle, w); });
  if (!written) return written;
  out << "pkzip: " << shownArchive << ": " << plan->added << " added, " << plan->replaced
      << " replaced\n";
  return {};
}

}  // namespace

int RunPkzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out,
             std::ostream& err) {
  PkzipOptions o;
  if (!ParseArguments(args, o, err)) return 2;
  const std::string shownArchive = Shown(dos.FullDosPath(o.archive));
  const Result<> done = Pkzip(o, dos, shownArchive, out, err);
  if (done) return 0;
  err << "pkzip: " << shownArchive << ": " << done.failure().reason << "\n";
  return 1;
}

}  // namespace kx::zip
