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

#include "lib/archive_writer.h"
#include "lib/commands.h"
#include "platform/cp437.h"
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

}  // namespace

int RunPkzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out,
             std::ostream& err) {
  PkzipOptions o;
  std::vector<std::string> rest;
  if (!SplitOptions(
          args, "pkzip", [&o](const std::string& t) { return ApplyOption(t, o); }, rest, err)) {
    return 2;
  }
  if (!rest.empty()) {
    o.archive = rest.front();
    o.specs.assign(rest.begin() + 1, rest.end());
  }
  if (o.archive.empty() || o.specs.empty()) {
    err << "pkzip: usage: pkzip [-a|-f|-u] [-P] [-ex|-eb] ARCHIVE FILESPEC...\n";
    return 2;
  }
  o.archive = WithZipExtension(o.archive);
  const std::string shownArchive = Shown(dos.FullDosPath(o.archive));

  // The archive: an existing one, or (when adding) a new name.
  std::string archiveHost;
  bool exists = true;
  try {
    archiveHost = dos.HostPath(o.archive, Lookup::Existing);
  } catch (const RunError& e) {
    exists = false;
    if (o.mode == Mode::Freshen || e.error != DosError::FileNotFound) {
      err << "pkzip: " << shownArchive << ": "
          << (o.mode == Mode::Freshen ? "archive not found" : e.what()) << "\n";
      return 1;
    }
    try {
      archiveHost = dos.HostPath(o.archive, Lookup::NewName);
    } catch (const RunError& e2) {
      err << "pkzip: " << shownArchive << ": " << e2.what() << "\n";
      return 1;
    }
  }
  struct stat archiveStat {};
  if (exists && (::stat(archiveHost.c_str(), &archiveStat) != 0 || !S_ISREG(archiveStat.st_mode))) {
    err << "pkzip: " << shownArchive << ": not a file\n";
    return 1;
  }

  // The files named by the filespecs, once each by stored name.
  std::vector<PlannedEntry> files;
  std::map<std::string, std::size_t> byName;
  for (const auto& spec : o.specs) {
    const auto found = dos.Find(spec);
    if (found.empty()) err << "pkzip: " << Shown(dos.FullDosPath(spec)) << ": no files found\n";
    for (const auto& f : found) {
      // The search gave size and time already; only a file of the archive's
      // size can be the archive itself (under another name or a link).
      if (exists && f.size == static_cast<std::uint64_t>(archiveStat.st_size)) {
        struct stat st {};
        if (::stat(f.hostPath.c_str(), &st) != 0) continue;
        if (st.st_dev == archiveStat.st_dev && st.st_ino == archiveStat.st_ino) continue;
      }
      if (f.name.find(".kxtmp.") != std::string::npos) continue;
      PlannedEntry p;
      p.name = StoredName(f, o.paths);
      p.hostPath = f.hostPath;
      p.shownPath = Shown(f.dosPath);
      p.size = f.size;
      p.mtime = f.modified;
      if (!byName.emplace(UpperAscii(p.name), files.size()).second) {
        err << "pkzip: " << p.shownPath << ": the name " << Shown(p.name)
            << " is taken already, skipped\n";
        continue;
      }
      files.push_back(std::move(p));
    }
  }
  if (files.empty()) {
    err << "pkzip: " << shownArchive << ": nothing to do: no files found\n";
    return 1;
  }

  std::optional<ArchiveHandle> old;
  std::vector<CatalogEntry> catalog;
  if (exists) {
    try {
      old.emplace(archiveHost);
      catalog = old->Catalog();
    } catch (const ArchiveError& e) {
      err << "pkzip: " << shownArchive << ": not a usable archive: " << e.what() << "\n";
      return 1;
    }
  }

  // The new archive's entries: the old ones in their order, replaced in
  // place where a file takes over, then the files that are new.
  std::vector<PlannedEntry> plan;
  std::vector<bool> used(files.size(), false);
  std::size_t replaced = 0;
  for (const auto& e : catalog) {
    const auto it = byName.find(UpperAscii(e.record.name));
    if (it != byName.end() && used[it->second]) continue;  // a later duplicate of a replaced entry
    if (it != byName.end() && (o.mode == Mode::Add || IsNewer(files[it->second], e))) {
      used[it->second] = true;
      plan.push_back(files[it->second]);
      out << (o.mode == Mode::Add ? "  Updating: " : "Freshening: ") << Shown(plan.back().name)
          << "\n";
      ++replaced;
      continue;
    }
    if (it != byName.end()) used[it->second] = true;  // not newer: kept, not added again
    if (e.encrypted) {
      err << "pkzip: " << shownArchive << ": " << Shown(e.record.name)
          << ": encrypted entries cannot be kept\n";
      return 1;
    }
    PlannedEntry k;
    k.name = e.record.name;
    k.fromOld = true;
    k.old = e;
    plan.push_back(std::move(k));
  }
  std::size_t added = 0;
  if (o.mode != Mode::Freshen) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (used[i]) continue;
      plan.push_back(files[i]);
      out << "    Adding: " << Shown(files[i].name) << "\n";
      ++added;
    }
  }
  if (replaced + added == 0) {
    out << "pkzip: " << shownArchive << ": nothing to freshen, archive unchanged\n";
    return 0;
  }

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
  try {
    ReplaceAtomically(archiveHost,
                      [&](int fd) { WriteArchive(fd, plan, old ? &*old : nullptr, w); });
  } catch (const WriteError& e) {
    err << "pkzip: " << shownArchive << ": " << e.what() << "\n";
    return 1;
  }
  out << "pkzip: " << shownArchive << ": " << added << " added, " << replaced << " replaced\n";
  return 0;
}

}  // namespace kx::zip
