// KXVAULT.CFG: the twelve setting lines and the activity log after them.
#pragma once

#include <string>
#include <string_view>

#include "config/session.h"

namespace kx {

// The three placeholder texts that a run starts with in the reserved lines.
void SetReservedDefaults(Session& s);
// "X:\KXSAVE\KXVAULT.CFG" on the work drive.
std::string ConfigPath(const Session& s);

// Reads exactly twelve lines into s.settings (RunError 62 on a short file).
void ReadSettings(Session& s);
// Writes the twelve setting lines, as held and in file order, on a channel
// opened for writing.
void WriteSettingLines(FileChannel& channel, const BackupSettings& settings);
// Creates the file anew with the twelve lines: 1, 2 and 4 to 9 upper-cased,
// line 3 the upper-cased first character, the reserved lines as held. The
// lines are written to a temporary that replaces the file only when whole
// and on the disk.
void WriteSettings(Session& s, const BackupSettings& settings);
// Appends one log entry: a one-space line, 78 hyphens, the text. A missing
// \KXSAVE raises RunError 76 (path not found), which the error trap reports
// with its halting warning; any other failure skips its step. Either way
// the entry is kept in s.activity, as written or with the failure's text.
void LogLine(Session& s, std::string_view text);
// The bytes LogLine writes before an entry's text (the one-space line and
// the rule, each ended by CR LF), for writers that must append an entry in
// one piece.
std::string LogEntryHead();

}  // namespace kx
