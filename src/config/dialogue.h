// The /C configuration dialogue and review, the /D purge and the /L viewer.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "config/session.h"
#include "console/ending.h"
#include "platform/os/dos.h"

namespace kx {

constexpr float kMinFreeBytes = 400000.0f;

// Why the dialogue refuses a backup drive that exists: the line of its
// error screen and the activity entry (the stamp is added to it).
struct DriveRefusal {
  std::string screenText;
  std::string logText;
};
// Tells whether a backup drive on the DOS drives may not take the backups of
// the given settings (the answers of the dialogue) with the given work drive.
// The test lies in a library above this one, so the frame hands it in;
// without one no drive is refused.
using DriveRefusalTest = std::function<std::optional<DriveRefusal>(const Dos& dos, char workDrive,
                                                                   const BackupSettings& settings,
                                                                   const std::string& backupDrive)>;

// The configuration commands; each returns how its run ends.
// The nine questions, the summary and the write of the settings; Esc at a
// question that takes it ends in the aborted-configuration screen. A drive
// that the test refuses ends the run on an error screen, as a drive that
// does not exist does.
RunOutcome ConfigDialogue(Session& s, const DriveRefusalTest& refusal = {});
// The current settings (as read) with the offer to change them.
RunOutcome ReviewConfig(Session& s, const DriveRefusalTest& refusal = {});
// /C: the review when KXVAULT.CFG holds all twelve setting lines; the
// dialogue when it is missing or shorter (a file that only the log wrote is
// no configuration, so a first run that failed never locks /C out).
RunOutcome RunConfigCommand(Session& s, const DriveRefusalTest& refusal = {});
// /D: the log purged, the twelve setting lines kept.
RunOutcome PurgeLog(Session& s);
// /L: the viewer, or a warning when KXVAULT.CFG is missing.
RunOutcome ListConfig(Session& s);
RunOutcome ViewConfigFile(Session& s);

void CheckBackupDrive(Session& s, const std::string& driveSpec, std::string& result);
void TestFreeSpace(Session& s, std::string& result);
void MeasureFreeSpace(Session& s);
// The settings of a purge are never left in KXVAULT.~~~ alone: when
// KXVAULT.CFG is missing and the temporary file exists, it is renamed into
// place (the purge calls this after its RENAME line).
void PutPurgedConfigInPlace(Session& s);
// Before a command: a purge killed between its delete and its rename left
// the settings in KXVAULT.~~~ alone. When KXVAULT.CFG is missing and
// KXVAULT.~~~ holds the twelve setting lines whole, it is renamed into place
// and the log says so; an incomplete one is left alone.
void PutBackInterruptedPurge(Session& s);

// freeBytes as "###,###,###": right-aligned in 11 characters with commas;
// a value too wide is printed whole after a percent sign.
std::string FormatFreeBytes(float freeBytes);

// The free bytes of a DOS service 36h answer: available clusters x sectors
// per cluster x bytes per sector, each an unsigned 16-bit value, in single
// precision. The total cluster count is not used.
float FreeBytesFrom(const FreeSpaceRegisters& registers);
// "OK" when freeBytes reaches kMinFreeBytes, else "NOK".
std::string FreeSpaceAnswer(float freeBytes);

// The nine values of the settings summary (drive, results, date format,
// procedure, audio, caller logs, home, work, display) converted for display
// from the settings as held.
std::array<std::string, 9> SummaryValues(const BackupSettings& settings);
// Draws the nine rows of the settings summary: labels at column 20 in 15 on 1
// padded to 31 characters and followed by "=> ", values from column 54 in
// 14 on 1, clipped at column 79 so that a long folder stays inside the frame.
void ShowSettingsSummary(TextScreen& screen, const std::array<std::string, 9>& values);

}  // namespace kx
