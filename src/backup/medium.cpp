// The right medium on the backup drive: the remembered file system of each
// drive, the refusal of an unmounted medium, and the watch during the run.
#include "backup/medium.h"

#include <map>
#include <optional>

#include "backup/archive_set.h"
#include "config/settings_file.h"
#include "console/clock.h"
#include "platform/os/cp437.h"
#include "platform/os/run_error.h"
#include "platform/os/volumes.h"
#include "programs/outside_programs.h"

namespace kx {
namespace {

// Where the last backup found a drive: apart from the work drive's file
// system or on it, and the device it lay on.
struct DriveRecord {
  bool apart = false;
  std::string device;
};
using MediumRecords = std::map<char, DriveRecord>;

// The record is kept on the work drive, so it can still be read when the backup medium is missing.
std::string RecordHost(const Session& s) {
  return s.pf.dos.HostPath(std::string(1, s.workDrive) + ":\\KXSAVE") + "/" + kMediumRecordName;
}

// The records of the file, one line "D: apart 8:17" or "D: same 0:45" per
// drive. A line of any other form is passed over: the file is data.
MediumRecords ReadRecords(const std::string& host) {
  MediumRecords records;
  std::string text;
  // A file that cannot be read gives no records, and CheckBackupMedium then treats each drive as
  // one it has not met before.
  if (posix::ReadSmallFile(host, text) != 0) return records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is still taken.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // WriteRecords ends its lines with CR LF. A CR left on the device text would make it differ
    // from DeviceText in CheckBackupMedium, and the file would be rewritten on each run.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Eight characters is the length of "D: same " with nothing after it. The size is tested
    // first, so the positions looked at after it exist.
    if (line.size() < 8 || line[0] < 'A' || line[0] > 'Z' || line.compare(1, 2, ": ") != 0)
      continue;
    // The search starts behind "D: ". In "D: apart 8:17" the space is found at 8, so the word is
    // the five characters from 3 and the device is "8:17", from 9 on.
    const std::size_t space = line.find(' ', 3);
    if (space == std::string::npos) continue;
    const std::string where = line.substr(3, space - 3);
    if (where != "apart" && where != "same") continue;
    // When a letter occurs twice, the later line wins.
    records[line[0]] = {where == "apart", line.substr(space + 1)};
  }
  return records;
}

// Writes the whole map, so the other drives' records survive a change to one. Lines that
// ReadRecords passed over are lost here.
void WriteRecords(Session& s, const std::string& host, const MediumRecords& records) {
  std::string text;
  for (const auto& [letter, r] : records)
    text += std::string(1, letter) + ": " + (r.apart ? "apart " : "same ") + r.device + "\r\n";
  // A failed write is only logged and the backup goes on.
  if (const int err = posix::WriteFileDurably(host, text); err != 0) {
    LogLine(s, "The backup drive's file system could not be remembered in " +
                   std::string(1, s.workDrive) + ":\\KXSAVE\\" + kMediumRecordName + ": " +
                   CopyMessageFor(DosErrorForErrno(err)) + " " +
                   StampNow(s.pf.devices, s.settings.dateFormat));
  }
}

// The device of a drive's root, when it is a folder that can be examined.
std::optional<posix::FileFacts> RootFacts(const Session& s, const std::string& dosPath,
                                          std::string& host) {
  const HostPathLookup found = s.pf.dos.LookUpHostPath(dosPath);
  if (!found) return std::nullopt;
  // Set before the folder is examined, so host may be filled although nothing is returned; callers
  // use it only together with a result.
  host = found.host;
  posix::FileFacts facts;
  if (posix::FactsOf(host, facts) != 0 || !facts.folder) return std::nullopt;
  return facts;
}

// The '?' for an empty setting lies outside A to Z, so CheckBackupMedium returns early on it.
char DriveLetter(const std::string& backupDrive) {
  return backupDrive.empty() ? '?' : UpperAscii(backupDrive[0]);
}

}  // namespace

void CheckBackupMedium(Session& s, const std::string& backupDrive) {
  const char letter = DriveLetter(backupDrive);
  if (backupDrive.size() != 1 || letter < 'A' || letter > 'Z') return;
  std::string root;
  std::string work;
  const auto drive = RootFacts(s, DriveRoot(backupDrive), root);
  const auto workFolder = RootFacts(s, std::string(1, s.workDrive) + ":\\KXSAVE", work);
  if (!drive || !workFolder) return;

  // Two folders lie on one file system when their device numbers are equal.
  const bool apart = drive->device != workFolder->device;
  const std::string record = RecordHost(s);
  MediumRecords records = ReadRecords(record);
  const auto last = records.find(letter);
  // With "D: apart 8:17" on record, a root that now shares the device of \KXSAVE is refused. With
  // "same" on record, or no record, it passes.
  if (!apart && last != records.end() && last->second.apart) {
    LogLine(s, "Backup drive " + std::string(1, letter) + ": (" + LogHostPath(root) +
                   ") lies on the work drive's file system (" + posix::DeviceText(drive->device) +
                   "), but the last backup found it on another (" +
                   EscapedText(last->second.device) +
                   "): the medium seems not to be mounted. Nothing was written; if the drive "
                   "now lies there on purpose, delete " +
                   std::string(1, s.workDrive) + ":\\KXSAVE\\" + kMediumRecordName + " " +
                   StampNow(s.pf.devices, s.settings.dateFormat));
    // Thrown before the record is touched, so the next run refuses again until the medium is
    // mounted or the record deleted.
    throw RunError(DosError::DeviceUnavailable, "backup medium not mounted: " + root);
  }
  // Another device that is still apart is accepted: a disk moving from 8:17 to 8:33 just replaces
  // its record.
  const DriveRecord now{apart, posix::DeviceText(drive->device)};
  if (last != records.end() && last->second.apart == now.apart && last->second.device == now.device)
    return;
  records[letter] = now;
  WriteRecords(s, record, records);
}

MediumWatch WatchMedium(const Session& s, const std::string& backupDrive) {
  MediumWatch watch{.drive = std::string(1, DriveLetter(backupDrive)), .host = {}, .device = 0};
  std::string host;
  if (const auto facts = RootFacts(s, DriveRoot(backupDrive), host)) {
    watch.host = host;
    watch.device = facts->device;
  }
  return watch;
}

bool MediumUnchanged(const MediumWatch& watch) {
  if (watch.host.empty()) return true;
  posix::FileFacts facts;
  // A root that can no longer be examined, or is no folder, counts as changed.
  return posix::FactsOf(watch.host, facts) == 0 && facts.folder && facts.device == watch.device;
}

void LogMediumChanged(Session& s, const MediumWatch& watch, const std::vector<std::string>& reached,
                      const char* what) {
  std::string names;
  for (const std::string& name : reached) names += (names.empty() ? "" : ", ") + name;
  // Host folder and device come from the watch, so the entry names the medium as it was at the
  // start.
  LogLine(s, "Backup drive " + watch.drive + ": (" + LogHostPath(watch.host) +
                 ") no longer lies on the file system " + posix::DeviceText(watch.device) +
                 " the backup started on: the medium was unmounted or swapped. " +
                 (reached.empty() ? std::string("No archive reached that medium")
                                  : "Archives that reached that medium: " + names) +
                 "; no further archive is " + what + " " +
                 StampNow(s.pf.devices, s.settings.dateFormat));
}

}  // namespace kx
