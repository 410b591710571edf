// pkzip [options] ARCHIVE FILESPEC...
//   -a       add (the default): new files are added, entries of the same
//            name are replaced
//   -f       freshen: only entries whose file on disk differs in time (at
//            the precision the entry keeps), size or Unix mode are replaced
//   -u       update: add new files and replace entries that differ
//   -P, -p   store each file's path (without drive and leading backslash)
//   -eb      best compression: bzip2 (ZIP method 12, see commands.h), read
//            by Info-ZIP's unzip 6 and PKZIP 4.6 and later, not by DOS PKUNZIP 2
//   -ex      maximum compression (levels 7 and 10, see commands.h); -en
//            normal, -ef fast, -es super fast,
//            -e0 store only; -e1 .. -e12 a libdeflate level directly
//   -jN      use N compression threads (default: every usable processor)
//
// A run that shares the machine with other archivers is given its share in
// the environment, as kxvault gives each of the FULL lines it runs side by
// side: PKZIP_WORKERS=N (at most N compression threads) and PKZIP_MEMORY=M
// (at most M MiB for the workers' buffers and the input compressed ahead of
// the writer; the workers are then as many as that holds, at least one).
// Neither changes the archive's bytes; a value that is not a whole number
// from 1 up is ignored.
//   -lARCHIVE  a file that cannot be read, and that no entry of the
//            archive being written stands for, is stored from the entry of
//            its name in ARCHIVE (an earlier backup: its last good copy);
//            the problem line says so and gives the copy's date. Nothing
//            when ARCHIVE is missing or unusable.
//
// A stored name is the file's name as it is on disk (with -P, its folders
// too), byte for byte, so names that differ only in letter case are
// different entries (entry_names.h says how the bytes are stored). An
// entry of the archive is matched to a file of the same name, or else to
// the one file whose name differs only in case. Each file's Unix mode goes
// into the entry (made by host 3, Unix), its owner into the Unix owner
// field, its time into the DOS fields and the extended timestamp. An entry
// that does not shrink is stored.
//
// Messages on standard error, names escaped (ShownHost in commands.h):
//   pkzip: FILE: REASON; not stored           a file left out (a folder
//                                            not searched, a link not
//                                            followed, a read failure...)
//   pkzip: FILE: REASON; kept its last good copy, dated hh:mm:ss on mm-dd-yyyy
//                                            a file that could not be read,
//                                            stored as the entry that held it
//   pkzip: FILE: changed while it was read, and again when read once more;
//          stored as read
//   pkzip: ARCHIVE: REASON                    the archive was not written
//   pkzip: ARCHIVE: P problems; first: LINE   the summary, last, after any
//                                            of the lines above
// Notes, which are no failure:
//   pkzip: note: FILE: no longer exists, passed over
//   pkzip: note: FILE: its time ... (clamped to the ZIP time fields)
//   the freshen note (-f) of platform/os/child_notes.h
//   pkzip: FILESPEC: no files found
// Exit status 0 when every file was stored, 1 after any problem.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "lib/archive_writer.h"
#include "lib/commands.h"
#include "lib/entry_names.h"
#include "lib/gather_files.h"
#include "lib/last_good.h"
#include "platform/os/child_notes.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"
#include "platform/os/volumes.h"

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
  std::string lastGood;  // -l: the DOS path of an earlier archive, or empty
  std::string archive;
  std::vector<std::string> specs;
};

// Applies one option text (without its - or /); false when unknown.
bool ApplyOption(const std::string& text, PkzipOptions& o) {
  if (text.size() >= 2 && (text[0] == 'l' || text[0] == 'L')) {
    o.lastGood = text.substr(1);  // a path, taken as typed
    return true;
  }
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

// Whether a file differs from the entry it would replace: in size, in its
// Unix mode (when the entry has one), or in time at the precision the entry keeps (the extended
// timestamp's seconds when it has one, else the DOS fields' two seconds), later or earlier.
bool Differs(const PlannedEntry& file, const CatalogEntry& entry) {
  if (file.size != entry.record.size) return true;
  if (const auto mode = entry.UnixMode(); mode && (*mode & 07777) != (file.mode & 07777))
    return true;
  if (entry.hasTimestamp) return TimestampTime(file.mtime) != entry.record.mtime;
  return DosDateTime(file.mtime) != entry.record.dosTime;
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
  const HostPathLookup existing = dos.LookUpHostPath(o.archive, Lookup::Existing);
  if (!existing) {
    const DosFailure& f = *existing.failure;
    if (o.mode == Mode::Freshen) return Failure{"archive not found", f.err};
    if (f.error != DosError::FileNotFound) return Failure{f.detail, f.err};
    const HostPathLookup made = dos.LookUpHostPath(o.archive, Lookup::NewName);
    if (!made) return Failure{made.failure->detail, made.failure->err};
    a.host = made.host;
    a.exists = false;
    return a;
  }
  a.host = existing.host;
  if (::stat(a.host.c_str(), &a.st) != 0 || !S_ISREG(a.st.st_mode)) return Failure{"not a file"};
  return a;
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
  std::size_t notInArchive = 0;  // freshen: files found that no entry stands for
};

// Which file each entry of the archive stands for: the file of its name,
// or else the one file whose name differs only in letter case and that no
// entry names exactly.
class EntryMatcher {
 public:
  EntryMatcher(const Gathered& g, const std::vector<CatalogEntry>& catalog)
      : g_(g), namedExactly_(g.files.size(), false) {
    for (const auto& e : catalog) {
      if (const auto it = g.byName.find(HostPathOf(e).path); it != g.byName.end())
        namedExactly_[it->second] = true;
    }
    for (std::size_t i = 0; i < g.files.size(); ++i)
      byUpper_.emplace(UpperAscii(g.files[i].name), i);
  }
  std::optional<std::size_t> Match(const CatalogEntry& e) const {
    const std::string name = HostPathOf(e).path;
    if (const auto it = g_.byName.find(name); it != g_.byName.end()) return it->second;
    std::optional<std::size_t> found;
    const auto [from, to] = byUpper_.equal_range(UpperAscii(name));
    for (auto it = from; it != to; ++it) {
      if (namedExactly_[it->second]) continue;
      if (found) return std::nullopt;  // more than one: none is taken for it
      found = it->second;
    }
    return found;
  }

 private:
  const Gathered& g_;
  std::vector<bool> namedExactly_;                   // per file: an entry has its name
  std::multimap<std::string, std::size_t> byUpper_;  // upper-cased file name -> file
};

// The old entries in their order, replaced in place where a file takes
// over, then the files that are new; each change is shown on `out`. The
// catalogue's entries are moved into the plan, not copied: an archive may
// hold many.
Result<Plan> PlanEntries(const PkzipOptions& o, const Gathered& g,
                         std::vector<CatalogEntry>& catalog, std::ostream& out) {
  Plan plan;
  plan.entries.reserve(catalog.size() + g.files.size());
  const EntryMatcher matcher(g, catalog);
  std::vector<bool> used(g.files.size(), false);
  for (auto& e : catalog) {
    const auto match = matcher.Match(e);
    if (match && used[*match]) continue;  // a later duplicate of an entry matched already
    if (match) used[*match] = true;
    if (match && (o.mode == Mode::Add || Differs(g.files[*match], e))) {
      PlannedEntry p = g.files[*match];
      p.replaces = true;
      p.old = std::move(e);
      out << (o.mode == Mode::Add ? "  Updating: " : "Freshening: ") << ShownHost(p.name) << "\n";
      plan.entries.push_back(std::move(p));
      ++plan.replaced;
      continue;
    }
    if (e.encrypted) return Failure{Shown(e.record.name) + ": encrypted entries cannot be kept"};
    PlannedEntry k;
    k.name = e.record.name;
    k.fromOld = true;
    k.old = std::move(e);
    plan.entries.push_back(std::move(k));
  }
  for (std::size_t i = 0; i < g.files.size(); ++i) {
    if (used[i]) continue;
    if (o.mode == Mode::Freshen) {
      ++plan.notInArchive;
      continue;
    }
    plan.entries.push_back(g.files[i]);
    out << "    Adding: " << ShownHost(g.files[i].name) << "\n";
    ++plan.added;
  }
  return plan;
}

// A whole number from 1 up in the environment variable, or 0.
std::uint64_t ShareSetting(const char* name) {
  const std::optional<std::string> value = posix::EnvironmentValue(name);
  if (!value || value->empty() || value->size() > 9 ||
      !std::all_of(value->begin(), value->end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return 0;
  return std::stoull(*value);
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
  if (const std::uint64_t workers = ShareSetting("PKZIP_WORKERS"); workers > 0)
    w.threads = static_cast<unsigned>(std::min<std::uint64_t>(w.threads, workers));
  w.memoryShare = ShareSetting("PKZIP_MEMORY") << 20;
  return w;
}

// The problem lines of a run, printed on standard error as they are
// known and counted for the summary. Their names are escaped where the
// lines are made; printing escapes them again, which changes nothing in
// escaped text and keeps a reason that holds a name from printing it raw.
struct Messages {
  std::ostream& err;
  std::vector<std::string> problems;  // without the "pkzip: " prefix
  std::size_t fileProblems = 0;

  void Files(const std::vector<std::string>& lines) {
    for (const auto& l : lines) err << "pkzip: " << ShownHost(l) << "\n";
    problems.insert(problems.end(), lines.begin(), lines.end());
    fileProblems += lines.size();
  }
  void Notes(const std::vector<std::string>& lines) {
    for (const auto& l : lines) err << NoteLine("pkzip", ShownHost(l)) << "\n";
  }
};

// The note of freshen's blind spot: files it does not add.
void NoteNotInArchive(std::size_t n, const std::string& shownArchive, std::ostream& err) {
  if (n == 0) return;
  err << FreshenNote(n, shownArchive) << "\n";
}

// Writes the planned archive; the new files' problems and notes go to
// `msgs` once it is in place.
Result<> WritePlan(const PkzipOptions& o, const Dos& dos, const ArchiveTarget& archive,
                   const OldArchive& old, const Plan& plan, const ReadHook& hook,
                   const std::string& shownArchive, std::ostream& out, Messages& msgs) {
  const ArchiveHandle* oldHandle = old.handle ? &*old.handle : nullptr;
  WriteOptions w = ChooseWriteOptions(o);
  w.readHook = hook;
  std::optional<LastGoodCopies> lastGood;
  if (!o.lastGood.empty()) {
    try {
      lastGood.emplace(dos.HostPath(o.lastGood, Lookup::Existing));
      w.lastGood = &*lastGood;
    } catch (const RunError&) {
      // No earlier archive (a first backup): nothing to keep from.
    }
  }
  WriteReport report;
  const auto written = ReplaceAtomically(
      archive.host, [&](int fd) { return WriteArchive(fd, plan.entries, oldHandle, w, report); },
      [&] { return report.withheldRead; });
  if (!written) return written;
  msgs.Files(report.problems);
  msgs.Notes(report.notes);
  out << "pkzip: " << shownArchive << ": " << plan.added - report.leftOut << " added, "
      << plan.replaced - report.keptOld << " replaced\n";
  return {};
}

// The whole run after the command line; the failure is the reason shown
// after the archive's name.
Result<> Pkzip(const PkzipOptions& o, const Dos& dos, const std::string& shownArchive,
               const ReadHook& hook, std::ostream& out, Messages& msgs) {
  const auto archive = ResolveArchive(o, dos);
  if (!archive) return archive.failure();
  const Gathered gathered =
      GatherFiles(o.specs, o.paths, dos, archive->exists ? &archive->st : nullptr, msgs.err);
  msgs.Files(gathered.problems);
  msgs.Notes(gathered.notes);
  if (gathered.files.empty()) return Failure{"nothing to do: no files found"};
  auto old = OpenOld(*archive);
  if (!old) return old.failure();
  const auto plan = PlanEntries(o, gathered, old->catalog, out);
  if (!plan) return plan.failure();
  std::vector<CatalogEntry>().swap(old->catalog);  // emptied into the plan
  NoteNotInArchive(plan->notInArchive, shownArchive, msgs.err);
  if (plan->replaced + plan->added == 0) {
    out << "pkzip: " << shownArchive << ": nothing to freshen, archive unchanged\n";
    return {};
  }
  return WritePlan(o, dos, *archive, *old, *plan, hook, shownArchive, out, msgs);
}

}  // namespace

int RunPkzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out,
             std::ostream& err) {
  return RunPkzip(args, dos, out, err, nullptr);
}

int RunPkzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out,
             std::ostream& err, const ReadHook& readHook) {
  PkzipOptions o;
  if (!ParseArguments(args, o, err)) return 2;
  const std::string shownArchive = Shown(dos.FullDosPath(o.archive));
  Messages msgs{err, {}, 0};
  const Result<> done = Pkzip(o, dos, shownArchive, readHook, out, msgs);
  if (!done) {
    const std::string reason = ShownHost(done.failure().reason);
    err << "pkzip: " << shownArchive << ": " << reason << "\n";
    msgs.problems.push_back(shownArchive + ": " + reason);
  }
  if (msgs.problems.empty()) return 0;
  // The closing line stands alone: callers may keep only it.
  if (msgs.fileProblems > 0) {
    const std::size_t n = msgs.problems.size();
    err << "pkzip: " << shownArchive << ": " << Counted(n, "problem", "problems")
        << "; first: " << ShownHost(msgs.problems.front()) << "\n";
  }
  return 1;
}

}  // namespace kx::zip
