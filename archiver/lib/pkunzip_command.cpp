// pkunzip [options] ARCHIVE [DESTINATION\] [NAME...]
//   -d   recreate the stored folders (without it every file goes into the
//        destination itself)
//   -o   overwrite existing files without asking (without it they are kept)
//   -jN  use N extraction threads (default: every usable processor)
//   -kFOLDER  write nothing into FOLDER (a DOS path), at any depth; each
//        entry that would go there is refused (kxvault keeps \KXSAVE out)
//   -s[NAME,...]  when several archives hold the same file, extract it from
//        one: an archive of the set NAME,... first, else the newest entry
//        (archive_choice.h); kxvault names its sixteen archives
// pkunzip -t [-kFOLDER] ARCHIVE [DESTINATION\] [NAME...]   test every entry
//        and the names extraction into DESTINATION would refuse, writing
//        nothing
// pkunzip -v ARCHIVE [NAME...]   list every entry (both in test_view.h)
// An archive may be a wildcard (A:\*.ZIP): every match, in name order.
// Further archives may follow the first, each with its drive letter (an
// older form). The destination is the first argument after them that ends
// with '\', '/' or ':', names an existing folder, or carries a drive letter
// and names no archive (so C:\RESTORE is a destination that is made); -t
// checks the names against it as extraction would, -v ignores it. Every argument after the archives
// and the destination is a NAME (entry_patterns.h), kept as the host typed it: only the entries
// they match are extracted, tested or listed, and a name that matches no
// entry of any archive is reported before anything is written or shown:
//   pkunzip: NAME: no entry matches this name
//
// Before it ends, pkunzip makes what it extracted durable: one syncfs for
// each file system written to (the destination's and those that links on
// the way lead to), not a fsync per file.
//
// Every problem is one line on standard error, as it is known, and a
// summary line comes last (a caller may keep only that one):
//   pkunzip: ARCHIVE: ENTRY: REASON          an entry not extracted
//   pkunzip: ARCHIVE: not a valid archive: REASON
//   pkunzip: ARCHIVE: archive not found
//   pkunzip: ARCHIVE: not read: REASON      (a link owned by another user...)
//   pkunzip: P problems in N archives; first: LINE
// Before a file that a running process holds open is replaced, one note
// per such process (not a problem; the restore goes on):
//   the held-open note of platform/os/child_notes.h:
//   pkunzip: note: FILE is open in process PID (COMMAND); restart it to see
//   the restored file
// With -s, before anything is extracted, one note per file held by more
// than one archive and archive not taken (see ChooseArchives):
//   pkunzip: note: FILE is in ARCHIVE and OTHER: extracted from ARCHIVE (WHY)
// Names are printed escaped: a tab as "\t", other control characters and
// bytes that are not UTF-8 as "\xNN" (ShownHost in commands.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/archive_choice.h"
#include "lib/commands.h"
#include "lib/entry_patterns.h"
#include "lib/entry_ranges.h"
#include "lib/extract_batch.h"
#include "lib/test_view.h"
#include "platform/os/cp437.h"
#include "platform/os/dos_paths.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx::zip {
namespace {

struct PkunzipOptions {
  ExtractOptions extract;
  InspectOptions inspect;            // -t, -v: no extraction
  std::vector<std::string> keepOut;  // -k: DOS paths, as given
  // -s: choose among archives holding the same file; the set's names.
  std::optional<std::vector<std::string>> archiveSet;
  std::vector<std::string> positional;  // host text, as given
  std::vector<std::string> archives;    // DOS paths (code page 437)
  std::string destination = ".";        // a DOS path
  std::vector<std::string> names;       // host text, as given
};

// -kFOLDER, the folder taken as typed (the letter in either case).
bool ApplyKeepOut(const std::string& text, std::vector<std::string>& keepOut) {
  if (text.size() < 2 || (text[0] != 'k' && text[0] != 'K')) return false;
  keepOut.push_back(Utf8ToCp437(text.substr(1)));
  return true;
}

// -s or -sNAME,NAME,...: the names of the archive set, empty ones dropped.
bool ApplyArchiveSet(const std::string& text, std::optional<std::vector<std::string>>& set) {
  if (text.empty() || (text[0] != 's' && text[0] != 'S')) return false;
  set.emplace();
  std::size_t start = 1;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) set->push_back(Utf8ToCp437(text.substr(start, end - start)));
    start = end + 1;
  }
  return true;
}

bool ApplyOption(const std::string& text, ExtractOptions& o) {
  const std::string t = Lower(text);
  if (t == "d")
    o.folders = true;
  else if (t == "o")
    o.overwrite = true;
  else if (t == "do" || t == "od")
    o.folders = o.overwrite = true;
  else if (t.size() >= 2 && t.size() <= 5 && t[0] == 'j' &&
           std::all_of(t.begin() + 1, t.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    o.threads = static_cast<unsigned>(std::stoi(t.substr(1)));
  else
    return false;
  return true;
}

// The options and the archives; false (after a message) for a bad command
// line.
bool ParseArguments(const std::vector<std::string>& args, PkunzipOptions& o, std::ostream& err) {
  if (!SplitOptions(
          args, "pkunzip",
          [&o](const std::string& t) {
            return ApplyKeepOut(t, o.keepOut) || ApplyArchiveSet(t, o.archiveSet) ||
                   ApplyInspectOption(t, o.inspect) || ApplyOption(t, o.extract);
          },
          o.positional, err)) {
    return false;
  }
  if (o.positional.empty()) {
    err << "pkunzip: usage: pkunzip [-d] [-o] [-s] ARCHIVE [DESTINATION\\] [NAME...]"
           " | pkunzip -t [-k...] ARCHIVE [DESTINATION\\] [NAME...] | pkunzip -v ARCHIVE "
           "[NAME...]\n";
    return false;
  }
  return true;
}

bool HasDrive(const std::string& arg) {
  return arg.size() >= 2 && arg[1] == ':' && std::isalpha(static_cast<unsigned char>(arg[0]));
}

// The type of what a DOS path names on disk (S_IFDIR, S_IFREG), or 0.
mode_t KindOf(const std::string& dosPath, const Dos& dos) {
  if (const HostPathLookup found = dos.LookUpHostPath(dosPath, Lookup::Existing)) {
    struct stat st {};
    if (::stat(found.host.c_str(), &st) == 0) return st.st_mode & S_IFMT;
  }
  return 0;
}

// Whether an argument after the first archive is the destination: it ends
// with a separator or a colon or names an existing folder; for extraction
// and -t also when it carries a drive letter and is neither a wildcard, nor a name
// ending in ".ZIP", nor a name without an extension whose ".ZIP" exists.
// So a destination yet to be made is not taken for an archive.
bool IsDestination(const std::string& arg, bool extracting, const Dos& dos) {
  if (!arg.empty() && (arg.back() == '\\' || arg.back() == '/' || arg.back() == ':')) return true;
  if (KindOf(arg, dos) == S_IFDIR) return true;
  if (!extracting || !HasDrive(arg) || arg.find_first_of("*?") != std::string::npos) return false;
  if (arg.size() >= 4 && UpperAscii(arg.substr(arg.size() - 4)) == ".ZIP") return false;
  const std::string zip = WithZipExtension(arg);
  return zip == arg || KindOf(zip, dos) != S_IFREG;
}

// The archives, the destination and the names, in the order DOS archivers
// take them (see the top of this file).
void SplitPositional(PkunzipOptions& o, const Dos& dos) {
  std::size_t i = 0;
  o.archives.push_back(Utf8ToCp437(o.positional[i++]));
  for (; i < o.positional.size(); ++i) {
    const std::string arg = Utf8ToCp437(o.positional[i]);
    if (IsDestination(arg, !o.inspect.view, dos)) {
      o.destination = arg;
      ++i;
      break;
    }
    if (!HasDrive(arg)) break;
    o.archives.push_back(arg);
  }
  o.names.assign(o.positional.begin() + static_cast<std::ptrdiff_t>(i), o.positional.end());
}

// The -k folders, found; false (after a message) when one is not.
bool FindKeptOut(PkunzipOptions& o, const Dos& dos, std::ostream& err) {
  for (const auto& dosPath : o.keepOut) {
    auto k = FindKeptOutFolder(dos, dosPath);
    if (!k) {
      err << "pkunzip: " << k.failure().reason << "\n";
      return false;
    }
    o.extract.keepOut.push_back(std::move(*k));
  }
  return true;
}

// Why an archive named without wildcards cannot be read, or nothing when
// it is simply not there.
std::optional<std::string> NotReadReason(const DosFailure& f) {
  if (f.absent) return std::nullopt;
  return f.reason.empty() ? f.detail : f.reason;
}

// The archives an argument names: every match of a wildcard in name order
// (never a temporary file; twins that differ in letter case alone in host
// name order), or the one file; and what could not be read: a link owned by
// another user, one that leads nowhere, a folder that cannot be searched.
FoundArchives FindArchives(const std::string& spec, const Dos& dos) {
  FoundArchives found;
  if (spec.find_first_of("*?") == std::string::npos) {
    // A path that resolves has a valid full form.
    if (const HostPathLookup host = dos.LookUpHostPath(spec, Lookup::Existing)) {
      FoundFile f;
      f.hostPath = host.host;
      f.dosPath = dos.FullDosPath(spec);
      f.name = Utf8ToCp437(f.hostPath.substr(f.hostPath.rfind('/') + 1));
      found.files.push_back(f);
    } else if (auto why = NotReadReason(*host.failure)) {
      found.problems.push_back({Shown(dos.FullDosPath(spec)), "not read: " + ShownHost(*why)});
    }
    return found;
  }
  SearchResult search = dos.Search(spec);
  for (const SearchProblem& p : search.problems)
    found.problems.push_back(
        {Shown(p.dosPath), (p.folder ? "not searched: " : "not read: ") + ShownHost(p.reason)});
  found.files = std::move(search.files);
  found.files.erase(std::remove_if(found.files.begin(), found.files.end(),
                                   [](const FoundFile& f) {
                                     return f.name.find(posix::kTempMark) != std::string::npos;
                                   }),
                    found.files.end());
  std::sort(found.files.begin(), found.files.end(), [](const FoundFile& a, const FoundFile& b) {
    const std::string ua = UpperAscii(a.name), ub = UpperAscii(b.name);
    return ua != ub ? ua < ub : a.name < b.name;
  });
  return found;
}

// The run over every archive: the batch being planned and the problems so
// far, each printed as it is known.
struct Extraction {
  const ExtractOptions& options;
  const posix::Fd& dest;
  std::ostream& out;
  std::ostream& err;
  EntryPatterns& names;
  BatchRun run;
  std::unique_ptr<Batch> batch = nullptr;
  std::vector<std::string> problems = {};  // one line each, without the "pkunzip: " prefix
  std::size_t archives = 0;

  void Report(const std::vector<std::string>& lines) {
    for (const auto& l : lines) err << "pkunzip: " << ShownHost(l) << "\n";
    problems.insert(problems.end(), lines.begin(), lines.end());
  }
  // Extracts the batch planned so far.
  void RunBatch() { Report(batch->Run(out, err)); }
  Result<> NewBatch() {
    posix::Fd root(::openat(dest.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return ErrnoFailure("cannot open the destination: ", errno);
    batch = std::make_unique<Batch>(std::move(root), options, run);
    return {};
  }
  // Reads one archive's catalogue; none (after the batch so far has run and
  // the archive is reported) when it is not a valid archive.
  std::unique_ptr<ArchiveJob> Read(const FoundFile& f);
  // Plans one archive; fails only when a new batch cannot start.
  Result<> Add(std::unique_ptr<ArchiveJob> job);
};

std::unique_ptr<ArchiveJob> Extraction::Read(const FoundFile& f) {
  ++archives;
  auto job = std::make_unique<ArchiveJob>();
  job->host = f.hostPath;
  job->shown = Shown(f.dosPath);
  auto archive = OpenCheckedArchive(job->host);
  if (!archive) {
    RunBatch();
    Report({job->shown + ": " + archive.failure().reason});
    return nullptr;
  }
  job->file.emplace(std::move(archive->file));
  job->catalog = std::move(archive->catalog);
  job->catalog.KeepIf([this](const CatalogEntry& e) { return names.Select(e); });
  return job;
}

Result<> Extraction::Add(std::unique_ptr<ArchiveJob> job) {
  if (batch->Add(job)) return {};
  RunBatch();
  if (auto started = NewBatch(); !started) return started;
  batch->Add(job);  // a fresh batch takes any archive
  return {};
}

// The archives one argument names; a problem for each that cannot be read,
// and "archive not found" when there is nothing else to say.
std::vector<FoundFile> Locate(Extraction& x, const std::string& spec0, const Dos& dos) {
  const std::string spec = WithZipExtension(spec0);
  FoundArchives found = FindArchives(spec, dos);
  if (!found.problems.empty() || found.files.empty()) x.RunBatch();
  for (const FoundArchives::Problem& p : found.problems) x.Report({p.shown + ": " + p.reason});
  if (found.files.empty() && found.problems.empty())
    x.Report({Shown(dos.FullDosPath(spec)) + ": archive not found"});
  return std::move(found.files);
}

// Every archive read first, the file each of several archives holds taken
// from one of them (notes on `err`), then all planned in order.
Result<> ExtractChosen(Extraction& x, const std::vector<std::string>& specs,
                       const std::vector<std::string>& setNames, const Dos& dos) {
  std::vector<std::unique_ptr<ArchiveJob>> jobs;
  std::vector<std::string> names;
  for (const auto& spec : specs) {
    for (const FoundFile& f : Locate(x, spec, dos)) {
      if (auto job = x.Read(f)) {
        jobs.push_back(std::move(job));
        names.push_back(f.name);
      }
    }
  }
  const std::vector<bool> ofTheSet = OfTheSet(names, setNames);
  std::vector<ChoiceArchive> choice;
  for (std::size_t i = 0; i < jobs.size(); ++i) choice.push_back({jobs[i].get(), ofTheSet[i]});
  for (const std::string& note : ChooseArchives(choice, x.options.folders, x.run.destination))
    x.err << "pkunzip: " << ShownHost(note) << "\n";
  for (auto& job : jobs) {
    if (auto added = x.Add(std::move(job)); !added) return added;
  }
  return {};
}

// The closing line stands alone: callers may keep only it.
void Summarize(std::ostream& err, const std::vector<std::string>& problems, std::size_t archives) {
  err << "pkunzip: " << Counted(problems.size(), "problem", "problems") << " in "
      << Counted(archives, "archive", "archives") << "; first: " << ShownHost(problems.front())
      << "\n";
}

// Whether every name matches an entry of the archives; otherwise each one
// that matches none is reported with the summary line. An archive that
// cannot be read is passed over here (extraction reports it).
bool NamesAllMatch(const PkunzipOptions& o, const Dos& dos, std::ostream& err) {
  EntryPatterns names(o.names);
  std::size_t archives = 0;
  for (const auto& spec : o.archives) {
    for (const FoundFile& f : FindArchives(WithZipExtension(spec), dos).files) {
      ++archives;
      const auto archive = OpenCheckedArchive(f.hostPath, false);
      if (!archive) continue;
      for (std::size_t i = 0; i < archive->catalog.size(); ++i)
        names.Select(archive->catalog.Entry(i));
    }
  }
  return !ReportUnmatched(names, archives, err);
}

}  // namespace

int RunPkunzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out,
               std::ostream& err) {
  PkunzipOptions o;
  if (!ParseArguments(args, o, err)) return 2;
  SplitPositional(o, dos);
  if (o.inspect.Any()) {
    if (o.inspect.test) {
      o.inspect.destination = o.destination;
      o.inspect.keepOut = o.keepOut;
    }
    const auto find = [&dos](const std::string& spec) { return FindArchives(spec, dos); };
    EntryPatterns names(o.names);
    return RunInspection(o.inspect, o.archives, names, o.extract.threads, find, dos, out, err);
  }
  // Nothing is written before the names, the destination and the kept-out
  // folders are known to be usable.
  if (!o.names.empty() && !NamesAllMatch(o, dos, err)) return 1;
  const std::string& dest = o.destination;
  if (!FindKeptOut(o, dos, err)) return 1;
  const Result<posix::Fd> destFd = OpenDestination(dos, dest);
  if (!destFd) {
    err << "pkunzip: " << destFd.failure().reason << "\n";
    return 1;
  }
  EntryPatterns names(o.names);
  Extraction x{o.extract, *destFd, out, err, names, {Cp437NameToUtf8(dos.FullDosPath(dest)), {}}};
  x.run.NoteWritten(destFd->get());  // the folders made there, whatever else is written
  auto fatal = [&x](const Result<>& r) {
    if (!r) x.Report({r.failure().reason});
    return !r;
  };
  if (fatal(x.NewBatch())) return 1;
  if (o.archiveSet) {
    if (fatal(ExtractChosen(x, o.archives, *o.archiveSet, dos))) return 1;
  } else {
    for (const auto& spec : o.archives) {
      for (const FoundFile& f : Locate(x, spec, dos)) {
        auto job = x.Read(f);
        if (job && fatal(x.Add(std::move(job)))) return 1;
      }
    }
  }
  x.RunBatch();
  // What was extracted is durable before the run says so (the caller logs
  // its completion next): the folders made and the files renamed into
  // place with the data behind them, one syncfs for each file system.
  x.Report(x.run.MakeDurable());
  if (x.problems.empty()) return 0;
  Summarize(x.err, x.problems, x.archives);
  return 1;
}

}  // namespace kx::zip
