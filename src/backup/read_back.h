// Reading the backup back: after the copies of FULL and the freshening of
// INCREMENTAL, every archive in the root of the backup drive is read again
// from the medium itself and every entry decoded and checked, so that a
// backup is only taken as made when the medium holds it intact.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/session.h"

namespace kx {

struct ReadBackResult {
  std::size_t archives = 0;  // archives on the medium that were read back
  std::size_t files = 0;     // entries checked in them
  // The archives (names as on the medium) that did not read back intact.
  std::vector<std::string> failed{};

  bool Failed(const std::string& archiveName) const;  // any letter case
};

// The one place where the read-back starts. Each archive is dropped from
// the page cache, then "PKUNZIP -t X:\*.ZIP" decodes every
// entry from the medium and checks its size and CRC-32 (its listing goes to
// \KXSAVE\KXVAULT.TST on the work drive, read for the count and deleted).
// The status row shows "Checking Drive X:\" meanwhile. Every archive that
// fails is logged with its first problem, whatever writeResults says; with
// writeResults "Y" one entry gives the result.
ReadBackResult ReadBackMedium(Session& s, const std::string& backupDrive,
                              const std::string& writeResults);

}  // namespace kx
