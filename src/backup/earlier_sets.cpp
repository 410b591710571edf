// Earlier sets on the backup drive: keeping the set that stands in the root
// before a backup replaces it, and removing old ones by count and for room.
#include "backup/earlier_sets.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "backup/archive_set.h"
#include "backup/backup.h"
#include "config/settings_file.h"
#include "console/clock.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"
#include "platform/os/volumes.h"
#include "programs/outside_programs.h"

namespace kx {
namespace {

constexpr int kDefaultKeep = 7;
constexpr const char* kSetExtension = ".KXV";

bool IsArchiveName(const std::string& upper) {
  return std::any_of(kArchiveSets.begin(), kArchiveSets.end(),
                     [&](const ArchiveSet& set) { return upper == set.archive; });
}

bool IsSetFileName(const std::string& upper) {
  return upper == kReferenceFileName || IsArchiveName(upper);
}

// "20240306.KXV": eight digits and the extension, in any letter case.
bool IsEarlierSetName(const std::string& name) {
  if (name.size() != 12 || UpperAscii(name.substr(8)) != kSetExtension) return false;
  return std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

// How many earlier sets the drive keeps: none on a diskette drive, else
// KXVAULT_KEEP (0 to 999) or the default. A value of another form is
// logged and the default used.
int KeepCount(Session& s, const std::string& backupDrive) {
  const std::string drive = UpperAscii(backupDrive);
  if (drive == "A" || drive == "B") return 0;
  const auto value = posix::EnvironmentValue("KXVAULT_KEEP");
  if (!value) return kDefaultKeep;
  const bool digits =
      !value->empty() && value->size() <= 3 &&
      std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    LogLine(s, "KXVAULT_KEEP=" + LogHostPath(*value) + " is not a number from 0 to 999; " +
                   std::to_string(kDefaultKeep) + " earlier sets are kept " +
                   StampNow(s.pf.devices, s.settings.dateFormat));
    return kDefaultKeep;
  }
  return std::stoi(*value);
}

// A file of a set: its name in capitals, its host path and what stat says.
struct SetFile {
  std::string name;
  std::string host;
  posix::FileFacts facts;
};

// The files of a set in a folder (the drive's root or an earlier set), by
// name. Of two host names for one DOS name the exact one wins, as DOS finds.
std::vector<SetFile> SetFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  static_cast<void>(posix::FileNames(folder, names));
  std::sort(names.begin(), names.end());
  std::map<std::string, SetFile> files;
  for (const std::string& name : names) {
    const std::string upper = UpperAscii(name);
    if (!IsSetFileName(upper) || (files.contains(upper) && name != upper)) continue;
    SetFile f{upper, folder + "/" + name, {}};
    if (posix::FactsOf(f.host, f.facts) == 0 && !f.facts.folder) files[upper] = f;
  }
  std::vector<SetFile> out;
  for (auto& [name, f] : files) out.push_back(std::move(f));
  return out;
}

// When the set was made: the newest time of its archives; 0 without one.
std::time_t MadeAt(const std::vector<SetFile>& set) {
  std::time_t newest = 0;
  for (const SetFile& f : set)
    if (f.name != kReferenceFileName)
      newest = std::max(newest, std::max<std::time_t>(1, f.facts.modified));
  return newest;
}

struct EarlierSet {
  std::string name;  // as on disk
  std::string host;
};

// The earlier sets in the drive's root, oldest first.
std::vector<EarlierSet> EarlierSetsIn(const std::string& root) {
  std::vector<std::string> names;
  static_cast<void>(posix::SubfolderNames(root, names));
  std::vector<EarlierSet> sets;
  for (const std::string& name : names)
    if (IsEarlierSetName(name)) sets.push_back({name, root + "/" + name});
  std::sort(sets.begin(), sets.end(), [](const EarlierSet& a, const EarlierSet& b) {
    return UpperAscii(a.name) < UpperAscii(b.name);
  });
  return sets;
}

// Removes an earlier set: the set's files and the temporaries of copies
// into it, then the folder. Anything else in it stays, and so does the
// folder then. 0 or the errno.
int RemoveSet(const std::string& folder) {
  std::vector<std::string> names;
  if (const int err = posix::FileNames(folder, names); err != 0) return err;
  for (const std::string& name : names) {
    if (IsSetFileName(UpperAscii(name)) || name.find(posix::kTempMark) != std::string::npos)
      static_cast<void>(posix::RemoveFile(folder + "/" + name));
  }
  return posix::RemoveFolder(folder);
}

std::string DosName(const std::string& backupDrive, const std::string& name) {
  return DriveRoot(backupDrive) + EscapedText(name);
}

void LogNotRemoved(Session& s, const std::string& backupDrive, const EarlierSet& set, int err) {
  LogLine(s, "Earlier set " + DosName(backupDrive, set.name) +
                 " could not be removed: " + CopyMessageFor(DosErrorForErrno(err)) + " " +
                 StampNow(s.pf.devices, s.settings.dateFormat));
}

std::uint64_t Rounded(std::uint64_t bytes, std::uint64_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

// An archive about to be written on the drive, by its name in capitals.
struct Incoming {
  std::string name;
  std::uint64_t size = 0;
};

// The most room the writes take at once beyond what the drive holds now.
// Each archive is written whole beside the one it replaces; the rename then
// frees the old one's blocks, unless an earlier set holds them
// (`oldFreed` false).
std::uint64_t WriteNeed(const std::vector<Incoming>& incoming, const std::vector<SetFile>& old,
                        bool oldFreed, std::uint64_t unit) {
  std::int64_t used = 0;
  std::int64_t peak = 0;
  for (const Incoming& in : incoming) {
    used += static_cast<std::int64_t>(Rounded(in.size, unit));
    peak = std::max(peak, used);
    if (!oldFreed) continue;
    for (const SetFile& f : old)
      if (f.name == in.name) used -= static_cast<std::int64_t>(Rounded(f.facts.size, unit));
  }
  return static_cast<std::uint64_t>(peak);
}

// freed[k]: the bytes that removing the k oldest earlier sets frees (a file
// frees its blocks when its last name goes).
std::vector<std::uint64_t> FreedByRemoving(const std::vector<EarlierSet>& sets,
                                           std::uint64_t unit) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> namesGone;
  std::vector<std::uint64_t> freed{0};
  std::uint64_t total = 0;
  for (const EarlierSet& set : sets) {
    for (const SetFile& f : SetFilesIn(set.host)) {
      if (++namesGone[{f.facts.device, f.facts.inode}] == f.facts.links)
        total += Rounded(f.facts.size, unit);
    }
    freed.push_back(total);
  }
  return freed;
}

// What a night does with the sets on the drive.
struct Night {
  std::string drive;               // the setting, e.g. "D"
  std::string root;                // the host folder of the drive's root
  std::vector<SetFile> set{};      // the set standing in the root
  std::vector<EarlierSet> sets{};  // the earlier sets, oldest first
  std::string folder{};            // the set is kept under this name; empty: it is not kept
  bool linked = true;              // the drive's file system has hard links
};

std::string TempFolder(const Night& n) { return n.root + "/" + kNewSetFolder; }

void LogNotKept(Session& s, const Night& n, const std::string& why) {
  LogLine(s, "The set on drive " + DriveRoot(n.drive) + " is not kept as " +
                 DosName(n.drive, n.folder) + ": " + why + " " +
                 StampNow(s.pf.devices, s.settings.dateFormat));
}

// Removes tonight's folder name (an earlier set of the same night gives way
// to this later one) and the oldest earlier sets beyond `room`.
void PruneByCount(Session& s, Night& n, std::size_t room) {
  std::vector<EarlierSet> kept;
  for (const EarlierSet& set : n.sets) {
    if (n.folder.empty() || UpperAscii(set.name) != n.folder) {
      kept.push_back(set);
    } else if (const int err = RemoveSet(set.host); err != 0) {
      LogNotRemoved(s, n.drive, set, err);
    }
  }
  while (kept.size() > room) {
    if (const int err = RemoveSet(kept.front().host); err != 0)
      LogNotRemoved(s, n.drive, kept.front(), err);
    kept.erase(kept.begin());
  }
  n.sets = kept;
}

// Whether the drive's file system has hard links, tried with the set's first
// file in the folder of the new set; nothing (logged) when the folder or the
// trial fails for another reason.
std::optional<bool> ProbeLinks(Session& s, const Night& n) {
  const std::string folder = TempFolder(n);
  int err = posix::MakeFolder(folder);
  if (err == 0) {
    const SetFile& first = n.set.front();
    posix::Placed how = posix::Placed::Linked;
    err = posix::PlaceFile(first.host, folder + "/" + first.name, false, how);
    static_cast<void>(RemoveSet(folder));
    if (err == 0) return how == posix::Placed::Linked;
  }
  LogNotKept(s, n, CopyMessageFor(DosErrorForErrno(err)));
  static_cast<void>(RemoveSet(folder));
  return std::nullopt;
}

// Makes the earlier set: every file of the root's set linked (or copied)
// into a folder of its own, which takes the night's name once complete.
void MakeSet(Session& s, const Night& n) {
  const std::string folder = TempFolder(n);
  int err = posix::MakeFolder(folder);
  for (const SetFile& f : n.set) {
    if (err != 0) break;
    posix::Placed how = posix::Placed::Linked;
    err = posix::PlaceFile(f.host, folder + "/" + f.name, !n.linked || f.name == kReferenceFileName,
                           how);
  }
  if (err == 0) err = posix::SyncFolder(folder);
  if (err == 0) err = posix::RenamePath(folder, n.root + "/" + n.folder);
  if (err == 0) err = posix::SyncFolder(n.root);
  if (err == 0) return;
  LogNotKept(s, n, CopyMessageFor(DosErrorForErrno(err)));
  static_cast<void>(RemoveSet(folder));
}

// Removes the `count` oldest earlier sets for room, one entry each.
void RemoveForRoom(Session& s, Night& n, std::size_t count, std::uint64_t need) {
  for (std::size_t i = 0; i < count; ++i) {
    const EarlierSet& set = n.sets[i];
    posix::DiskSpace space;
    static_cast<void>(posix::SpaceOf(n.root, space));
    if (const int err = RemoveSet(set.host); err != 0) {
      LogNotRemoved(s, n.drive, set, err);
      continue;
    }
    LogLine(s, "Earlier set " + DosName(n.drive, set.name) +
                   " removed for room: the backup needs " + std::to_string(need) +
                   " bytes on drive " + DriveRoot(n.drive) + ", " +
                   std::to_string(space.freeBytes) + " are free " +
                   StampNow(s.pf.devices, s.settings.dateFormat));
  }
  n.sets.erase(n.sets.begin(), n.sets.begin() + static_cast<std::ptrdiff_t>(count));
}

[[noreturn]] void RefuseForRoom(Session& s, const Night& n, std::uint64_t need,
                                std::uint64_t freeBytes, std::uint64_t freedAll, bool full) {
  std::string text = "Backup drive " + UpperAscii(n.drive) + ": (" + LogHostPath(n.root) +
                     ") has no room for the new set: it needs " + std::to_string(need) +
                     " bytes and " + std::to_string(freeBytes) + " are free";
  if (!n.sets.empty()) {
    text += " (" + std::to_string(freeBytes + freedAll) + " with its " +
            std::to_string(n.sets.size()) + " earlier sets removed, which are kept)";
  }
  text += ". Nothing on the drive was replaced";
  if (full) text += "; the new archives stay in " + std::string(1, s.workDrive) + ":\\KXSAVE";
  LogLine(s, text + " " + StampNow(s.pf.devices, s.settings.dateFormat));
  throw RunError(DosError::DiskFull, "no room on the backup drive: " + n.root);
}

// Makes room for the writes of the night: the fewest oldest earlier sets
// are removed, keeping tonight's set as long as any removal lets it; when
// nothing lets the writes fit, the backup is refused.
void MakeRoom(Session& s, Night& n, const std::vector<Incoming>& incoming, bool full) {
  posix::DiskSpace space;
  // A drive whose space cannot be measured: each write reports its failure.
  if (posix::SpaceOf(n.root, space) != 0) return;
  const std::uint64_t unit = space.unit;
  std::uint64_t setCost = unit;  // its folder
  for (const SetFile& f : n.set)
    if (!n.linked || f.name == kReferenceFileName) setCost += Rounded(f.facts.size, unit);
  const std::uint64_t withSet = setCost + WriteNeed(incoming, n.set, !n.linked, unit);
  const std::uint64_t bare = WriteNeed(incoming, n.set, true, unit);
  const std::vector<std::uint64_t> freed = FreedByRemoving(n.sets, unit);
  for (std::size_t k = 0; !n.folder.empty() && k < freed.size(); ++k) {
    if (withSet > space.freeBytes + freed[k]) continue;
    RemoveForRoom(s, n, k, withSet);
    return;
  }
  for (std::size_t k = 0; k < freed.size(); ++k) {
    if (bare > space.freeBytes + freed[k]) continue;
    RemoveForRoom(s, n, k, bare);
    if (!n.folder.empty()) {
      LogNotKept(s, n,
                 "no room: with it the backup needs " + std::to_string(withSet) + " bytes, " +
                     std::to_string(space.freeBytes + freed[k]) + " are free");
      n.folder.clear();
    }
    return;
  }
  RefuseForRoom(s, n, bare, space.freeBytes, freed.back(), full);
}

// Keeps the set in the root of the backup drive as an earlier set before
// `incoming` (nothing: each archive of the set) is written there.
void KeepEarlierSet(Session& s, const std::string& backupDrive,
                    const std::optional<std::vector<Incoming>>& copies) {
  Night n{.drive = backupDrive, .root = s.pf.dos.HostPath(DriveRoot(backupDrive))};
  const int keep = KeepCount(s, backupDrive);
  static_cast<void>(RemoveSet(TempFolder(n)));  // left by a run that was ended
  n.set = SetFilesIn(n.root);
  n.sets = EarlierSetsIn(n.root);
  if (const std::time_t made = MadeAt(n.set); keep > 0 && made != 0)
    n.folder = posix::LocalDateDigits(made) + kSetExtension;
  PruneByCount(s, n, static_cast<std::size_t>(n.folder.empty() ? keep : keep - 1));
  if (!n.folder.empty()) {
    const std::optional<bool> linked = ProbeLinks(s, n);
    if (linked) n.linked = *linked;
    if (!linked) n.folder.clear();
  }
  std::vector<Incoming> incoming;
  if (copies) incoming = *copies;
  for (const SetFile& f : n.set)
    if (!copies && f.name != kReferenceFileName) incoming.push_back({f.name, f.facts.size});
  MakeRoom(s, n, incoming, copies.has_value());
  if (!n.folder.empty()) MakeSet(s, n);
}

}  // namespace

void KeepEarlierSetBeforeCopies(Session& s, const std::string& backupDrive) {
  std::vector<Incoming> incoming;
  for (const ArchiveSet* set : CopyOrder()) {
    const std::vector<FoundFile> found = s.pf.dos.Find(set->archive);
    if (!found.empty()) incoming.push_back({set->archive, found.front().size});
  }
  // Without a work archive nothing on the drive is replaced.
  if (!incoming.empty()) KeepEarlierSet(s, backupDrive, incoming);
}

void KeepEarlierSetBeforeFreshen(Session& s, const std::string& backupDrive) {
  KeepEarlierSet(s, backupDrive, std::nullopt);
}

}  // namespace kx
