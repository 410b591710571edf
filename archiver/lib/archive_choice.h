// Which archive a file comes from when several archives of one run hold
// it (pkunzip -s).
//
// A restore unpacks every archive on the backup drive, and a sysop may keep
// older ones there beside the backup set (MAINOLD.ZIP, ZZMAIN.ZIP, a
// lower-case twin maindat.zip). Extracted one after the other, the last in
// name order would win, and an older copy could replace tonight's. With a
// choice, each file is extracted from one archive only:
//   1. an archive of the set wins over any other;
//   2. otherwise the entry with the newer modification time wins;
//   3. at equal times, the archive later in name order (as without -s).
// A set name stands for the archive spelt exactly so; when no archive is,
// for every archive that spells it in another letter case. So of the twins
// MAINDAT.ZIP and maindat.zip, the one spelt as kxvault writes it is of the
// set and the other is not; of two twins that are both spelt otherwise,
// both are, and the newer entry wins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/extract_batch.h"

namespace kx::zip {

// Which of the archives (their file names, code page 437, in run order) are
// of the set `setNames` (code page 437, any letter case), by the rule above.
std::vector<bool> OfTheSet(const std::vector<std::string>& names,
                           const std::vector<std::string>& setNames);

// One archive of the choice: its job (catalogue read) and its standing.
struct ChoiceArchive {
  ArchiveJob* job;
  bool ofTheSet;
};

// Marks in each job (its `superseded`) the entries whose file another
// archive gives, and returns one note per such file and archive not taken,
// without the "pkunzip: " prefix, in run order:
//   note: C:\KX\USERS.DAT is in D:\MAINDAT.ZIP and D:\MAINOLD.ZIP:
//   extracted from D:\MAINDAT.ZIP (of the archive set)
// (or "(the newer entry)", "(equal times: the later archive)").
// `destination` is the extraction's destination as DOS shows it (e.g.
// "C:\"), `folders` whether the stored folders are kept (-d).
std::vector<std::string> ChooseArchives(const std::vector<ChoiceArchive>& archives, bool folders,
                                        const std::string& destination);

}  // namespace kx::zip
