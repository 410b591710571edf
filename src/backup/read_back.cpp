#include "backup/read_back.h"

#include <algorithm>
#include <map>

#include "config/settings_file.h"
#include "console/clock.h"
#include "console/screen_primitives.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"
#include "platform/os/safe_text.h"
#include "programs/outside_programs.h"

namespace kx {
namespace {

constexpr const char* kListingName = "KXVAULT.TST";

// The problems of one archive: the first, and how many in all.
struct ArchiveProblems {
  std::string first;
  std::size_t count = 0;
  void Add(const std::string& problem) {
    if (count++ == 0) first = problem;
  }
};

// In the small box of the status row, where the frame leaves room.
void ShowChecking(Session& s, const std::string& backupDrive) {
  SetColor(s.pf.screen, kYellow, kBlue);
  CenterText(s.pf.screen, 21, "Checking Drive " + DriveRoot(backupDrive));
}

// Takes each archive out of the page cache, so that the test reads what
// the medium holds. COPY and pkzip have made what they wrote durable
// (fsync) already; an archive whose pages cannot be written out has not
// reached the medium.
void DropFromCache(const std::vector<FoundFile>& archives,
                   std::map<std::string, ArchiveProblems>& problems) {
  for (const FoundFile& a : archives) {
    if (const int err = posix::DropFromPageCache(a.hostPath); err != 0)
      problems[a.name].Add("cannot be written out: " + CopyMessageFor(DosErrorForErrno(err)));
  }
}

// The number of entries the test's listing names, one line each; the
// listing is deleted after. No listing (the work drive refused it, which
// fails the test) counts none.
std::size_t CountTestedEntries(Session& s, const std::string& listing) {
  std::size_t entries = 0;
  if (!s.pf.dos.Exists(listing)) return entries;
  FileChannel& file = s.pf.channel;
  file.OpenRead(s.pf.dos, listing);
  while (!file.AtEnd()) {
    if (file.ReadLine().starts_with("   Testing: ")) ++entries;
  }
  file.Close();
  s.pf.dos.Delete(listing);
  return entries;
}

// Each problem line of the test to the archive it names. Returns whether
// any line named one.
bool Attribute(const CommandResult& result, const std::vector<FoundFile>& archives,
               std::map<std::string, ArchiveProblems>& problems) {
  bool named = false;
  for (const std::string& line : result.errorLines) {
    if (IsNoteLine(line)) continue;
    for (const FoundFile& a : archives) {
      const std::string prefix = "pkunzip: " + EscapedText(a.dosPath) + ": ";
      if (!line.starts_with(prefix)) continue;
      problems[a.name].Add(line.substr(prefix.size()));
      named = true;
      break;
    }
  }
  return named;
}

// Why a test that failed without naming an archive failed.
std::string TestFailure(const CommandResult& result) {
  if (!result.errorLines.empty()) return result.errorLines.front();
  if (!result.reason.empty()) return result.reason;
  return "exit status " + std::to_string(result.status);
}

std::string ResultEntry(Session& s, const std::string& backupDrive, const ReadBackResult& r) {
  std::string entry = "Read back from " + DriveRoot(backupDrive) + " at " +
                      TimeOnDate(s.pf.devices) + ": " + std::to_string(r.archives) +
                      (r.archives == 1 ? " archive" : " archives") + " and " +
                      std::to_string(r.files) + (r.files == 1 ? " file" : " files") + " checked, ";
  if (r.failed.empty()) return entry + "no errors";
  const std::size_t n = r.failed.size();
  return entry + std::to_string(n) + (n == 1 ? " archive" : " archives") + " not intact";
}

// Logs each archive with problems and returns their names.
std::vector<std::string> LogProblems(Session& s, const std::vector<FoundFile>& archives,
                                     const std::map<std::string, ArchiveProblems>& problems) {
  std::vector<std::string> failed;
  for (const FoundFile& a : archives) {
    const auto it = problems.find(a.name);
    if (it == problems.end()) continue;
    failed.push_back(a.name);
    const std::size_t more = it->second.count - 1;
    LogLine(s, EscapedText(a.dosPath) +
                   " did not read back intact: " + EscapedText(it->second.first) +
                   (more == 0 ? "" : " (and " + std::to_string(more) + " more problems)"));
  }
  return failed;
}

}  // namespace

bool ReadBackResult::Failed(const std::string& archiveName) const {
  const std::string upper = UpperAscii(archiveName);
  return std::any_of(failed.begin(), failed.end(),
                     [&upper](const std::string& f) { return UpperAscii(f) == upper; });
}

ReadBackResult ReadBackMedium(Session& s, const std::string& backupDrive,
                              const std::string& writeResults) {
  ReadBackResult r;
  const std::vector<FoundFile> archives = s.pf.dos.Find(DriveRoot(backupDrive) + "*.ZIP");
  if (archives.empty()) return r;  // nothing on the medium to read
  ShowChecking(s, backupDrive);
  r.archives = archives.size();
  std::map<std::string, ArchiveProblems> problems;
  DropFromCache(archives, problems);
  const std::string listing = std::string(1, s.workDrive) + ":\\KXSAVE\\" + kListingName;
  const CommandResult result =
      RunCommandLine(s.pf, "PKUNZIP -t " + DriveRoot(backupDrive) + "*.ZIP >" + listing);
  r.files = CountTestedEntries(s, listing);
  if (!Attribute(result, archives, problems) && !result.ok()) {
    // The test failed without naming an archive: none is known to be intact.
    LogLine(s, "Read-back of " + DriveRoot(backupDrive) +
                   " failed: " + EscapedText(TestFailure(result)));
    for (const FoundFile& a : archives) r.failed.push_back(a.name);
  } else {
    r.failed = LogProblems(s, archives, problems);
  }
  if (writeResults == "Y") LogLine(s, ResultEntry(s, backupDrive, r));
  return r;
}

}  // namespace kx
