// Start-up: the run-wide values, the work directory, the path test and the
// dispatch on the switch.
#include "frame/startup.h"

#include <optional>
#include <string>
#include <string_view>

#include "backup/backup.h"
#include "backup/drive_overlap.h"
#include "config/dialogue.h"
#include "config/settings_file.h"
#include "console/clock.h"
#include "console/closing.h"
#include "console/screen_primitives.h"
#include "console/status_line.h"
#include "frame/run_guard.h"
#include "platform/os/cp437.h"
#include "platform/os/run_error.h"
#include "restore/restore.h"

namespace kx {

namespace {

constexpr ScreenLine kPathErrorTexts[] = {
    {10, kWhite, "The path to KORVAX was not found in the DOS environment."},
    {12, kLightCyan, "If KORVAX path is = C:\\KX, edit your AUTOEXEC.BAT and type the following"},
    {14, kYellow, "SET KXPATH=C:\\KX. Save the file, reboot and run KXVAULT."},
    {16, kYellow, "For more information, see KORVAX.DOC"},
};

RunOutcome ShowPathError(Session& s) {
  ShowFrame(ConsoleOf(s));
  for (const ScreenLine& line : kPathErrorTexts) {
    SetColor(s.pf.screen, line.foreground, kBlue);
    CenterText(s.pf.screen, line.row, line.text);
  }
  PauseSeconds(s.pf, 15);
  return {.ending = Ending::Quiet};
}

// KXPATH as the run takes it: unset, empty or holding a control character
// (C0, DEL, or C1 in UTF-8) gives an empty path and the path error screen, so
// that no such byte reaches a screen, a default folder or the settings file.
std::string BbsPathFrom(const char* kxpath) {
  if (kxpath == nullptr) return {};
  const std::string_view text = kxpath;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (c < 0x20 || c == 0x7F || c1) return {};
  }
  return Utf8ToCp437(text);
}

// The line for standard error when the path error screen ends the run.
std::string PathErrorNote(const char* kxpath) {
  if (kxpath == nullptr || *kxpath == '\0') return PathErrorText();
  return "KXPATH holds a control character: set it to the board's home path, such as "
         "KXPATH='C:\\KX'";
}

struct SwitchEntry {
  std::string_view switchText;
  Command command;
};
constexpr SwitchEntry kSwitches[] = {
    {"/B", Command::Backup},  {"/C", Command::Configure}, {"/D", Command::PurgeLog},
    {"/L", Command::ListLog}, {"/R", Command::Restore},
};

// The dialogue refuses a backup drive that overlaps the board, as /B does.
std::optional<DriveRefusal> OverlapRefusal(const Dos& dos, char workDrive,
                                           const BackupSettings& settings,
                                           const std::string& backupDrive) {
  const auto overlap = FindDriveOverlap(dos, workDrive, settings, backupDrive);
  if (!overlap) return std::nullopt;
  return DriveRefusal{.screenText = overlap->screenText, .logText = overlap->logText};
}

RunOutcome Dispatch(Session& s) {
  // Held until the command returns; a second run at work is refused.
  const RunGuard guard = GuardRun(s);
  if (guard.refusal) return *guard.refusal;
  PutBackInterruptedPurge(s);
  switch (CommandFor(s.tail)) {
    case Command::Backup:
      return RunBackupCommand(s);
    case Command::Configure:
      return RunConfigCommand(s, OverlapRefusal);
    case Command::PurgeLog:
      return PurgeLog(s);
    case Command::ListLog:
      return ListConfig(s);
    case Command::Restore:
      return RunRestoreCommand(s);
    case Command::Help:
      return {.ending = Ending::Help};
  }
  return {.ending = Ending::Help};  // CommandFor gives no other value
}

// How a command's outcome ends the run. A quiet ending is a command's own
// warning (a missing KXVAULT.CFG): an error screen.
RunEnd EndOfCommand(const Session& s, const RunOutcome& outcome) {
  RunEnd end{.note = outcome.note};
  switch (outcome.ending) {
    case Ending::Help:
      end.kind = EndKind::Help;
      break;
    case Ending::Quiet:
      end.kind = EndKind::ErrorScreen;
      end.errorScreen = outcome.warning.empty() ? WarningText(s) : Cp437ToUtf8(outcome.warning);
      break;
    case Ending::Closing:
    case Ending::ConfigAborted:
      end.kind = outcome.failed ? EndKind::CompletedWithErrors : EndKind::Done;
      break;
  }
  return end;
}

}  // namespace

Command CommandFor(const std::string& tail) {
  const std::string_view switchText = std::string_view(tail).substr(0, 2);
  for (const SwitchEntry& entry : kSwitches) {
    if (switchText == entry.switchText) return entry.command;
  }
  return Command::Help;
}

std::string CommandTail(const std::vector<std::string>& args) {
  std::string tail;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) tail += ' ';
    tail += args[i];
  }
  // Only blanks are skipped; a tab stays and becomes part of the switch.
  const std::size_t first = tail.find_first_not_of(' ');
  tail.erase(0, first == std::string::npos ? tail.size() : first);
  return UpperAscii(tail);
}

RunEnd StartUp(Platform& pf, const std::vector<std::string>& args, const char* kxpath) {
  Session s{.pf = pf, .tail = CommandTail(args), .onActivity = PublishSignalReport};
  PublishSignalReport(s);
  s.startDate = PrepareStartDate(s.pf.devices);
  RunEnd end;
  try {
    s.bbsPath = BbsPathFrom(kxpath);
    ProbeDosVersion(s.pf.devices, s.machine);
    ProbeVideoAdapter(s.pf.devices, s.machine);
    s.workDrive = pf.dos.CurrentDirPath().at(0);
    ProbeVolumeSerial(s.pf.dos, s.machine);
    pf.dos.ChangeDir("\\KXSAVE");
    SetReservedDefaults(s);
    const RunOutcome outcome = s.bbsPath.empty() ? ShowPathError(s) : Dispatch(s);
    // The last screen is drawn under the trap too: a help screen with too
    // long a KXPATH fails there.
    ShowEnding(ConsoleOf(s), s.bbsPath, outcome.ending);
    end = s.bbsPath.empty()
              ? RunEnd{.kind = EndKind::ErrorScreen, .errorScreen = PathErrorNote(kxpath)}
              : EndOfCommand(s, outcome);
  } catch (const RunError& e) {
    const RunOutcome trapped = ErrorTrap(s, e.error);
    end = {.kind = EndKind::ErrorScreen, .errorScreen = TrapText(s, e), .note = trapped.note};
  } catch (const RunEnded& e) {
    end = {.kind = EndKind::InputEnded, .note = e.note};
  }
  end.command = s.tail.substr(0, 2);
  end.hints = HostHints(s);
  end.activity = std::move(s.activity);
  return end;
}

}  // namespace kx
