// The end of a run as the host sees it: exit status, the activity entries
// for a cron mail, and the host folders behind the DOS names.
#include "frame/outcome_report.h"

#include <optional>
#include <string_view>

#include "config/settings_file.h"
#include "platform/os/cp437.h"
#include "platform/os/utf8.h"

namespace kx {

namespace {

constexpr std::string_view kFailedCommandPrefix = "Command failed: ";

// True when the bytes are well-formed UTF-8.
bool IsUtf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    n = Utf8SequenceAt(text, i, cp);
    if (n == 0) return false;
  }
  return true;
}

// Host text (paths, system messages) for standard error: control bytes
// become '?'; text that is not UTF-8 is taken as code page 437.
std::string HostText(std::string_view text) {
  if (!IsUtf8(text)) return Cp437ToUtf8(text);
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// The host path of a DOS path whose last name may be missing, if its
// folders exist.
std::optional<std::string> HostOf(const Dos& dos, const std::string& dosPath) {
  HostPathLookup found = dos.LookUpHostPath(dosPath, Lookup::NewName);
  if (!found) return std::nullopt;
  return std::move(found.host);
}

std::string DriveVariable(char drive) { return std::string("KXVAULT_DRIVE_") + drive; }

// "D: (KXVAULT_DRIVE_D=/mnt/usb)" or "G: (KXVAULT_DRIVE_G is not set)".
std::string DriveText(const Dos& dos, char drive) {
  const std::string name = std::string(1, drive) + ":";
  if (!dos.IsMapped(drive)) return name + " (" + DriveVariable(drive) + " is not set)";
  return name + " (" + DriveVariable(drive) + "=" + HostText(dos.Root(drive)) + ")";
}

// "D: is /mnt/usb" or "G: is not mapped", for the drives of a command line.
std::string DriveHost(const Dos& dos, char drive) {
  const std::string name = std::string(1, drive) + ":";
  return dos.IsMapped(drive) ? name + " is " + HostText(dos.Root(drive)) : name + " is not mapped";
}

// How a drive fails on first access: 68 unmapped, 71 missing, 72 not a
// folder; nullopt when it is usable.
std::optional<DosError> DriveFailure(const Dos& dos, char drive) {
  const HostPathLookup root = dos.LookUpHostPath(std::string(1, drive) + ":\\");
  if (!root) return root.failure->error;
  return std::nullopt;
}

// The backup drive's own account of a drive error, when the backup drive is
// the drive that fails in that way.
std::optional<std::string> BackupDriveText(const Session& s, DosError error) {
  const std::string letter = UpperAscii(s.settings.backupDrive);
  if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') return std::nullopt;
  if (DriveFailure(s.pf.dos, letter[0]) != error) return std::nullopt;
  const std::string drive = "backup drive " + DriveText(s.pf.dos, letter[0]);
  switch (error) {
    case DosError::DeviceUnavailable:
      return "backup drive " + letter + ": is not mapped (" + DriveVariable(letter[0]) +
             " is not set)";
    case DosError::DiskNotReady:
      return drive + " does not exist";
    case DosError::DiskMediaError:
      return drive + " is not a folder";
    default:
      return std::nullopt;
  }
}

std::string WorkFolderDos(const Session& s) { return std::string(1, s.workDrive) + ":\\KXSAVE"; }

bool WorkFolderExists(const Session& s) {
  return HostOf(s.pf.dos, WorkFolderDos(s) + "\\KXVAULT.CFG").has_value();
}

std::string MissingWorkFolderText(const Session& s) {
  const std::optional<std::string> host = HostOf(s.pf.dos, WorkFolderDos(s));
  return "\\KXSAVE not found: expected " +
         (host ? HostText(*host) : DriveText(s.pf.dos, s.workDrive) + " \\KXSAVE");
}

// The drives a command line names: every "X:" and, for a path that starts
// at a root, the current drive.
std::string DrivesOf(const Dos& dos, std::string_view commandLine) {
  std::string letters;
  auto add = [&letters](char drive) {
    if (letters.find(drive) == std::string::npos) letters += drive;
  };
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    const bool wordStart = i == 0 || commandLine[i - 1] == ' ';
    if (!wordStart) continue;
    const char c = UpperAscii(commandLine[i]);
    if (c >= 'A' && c <= 'Z' && i + 1 < commandLine.size() && commandLine[i + 1] == ':') add(c);
    if (c == '\\') add(dos.CurrentDrive());
  }
  std::string out;
  for (char drive : letters) {
    if (!out.empty()) out += ", ";
    out += DriveHost(dos, drive);
  }
  return out;
}

std::string CountText(const ActivityRecord& activity) {
  const std::size_t logged = activity.logged.size();
  const std::size_t unlogged = activity.unlogged.size();
  if (logged == 0 && unlogged == 0) return {};
  std::string out =
      " (" + std::to_string(logged) + (logged == 1 ? " entry" : " entries") + " logged";
  if (unlogged > 0) out += ", " + std::to_string(unlogged) + " not logged";
  return out + ")";
}

std::string Summary(const RunEnd& end) {
  const std::string command = end.command.empty() ? "" : Cp437ToUtf8(end.command) + " ";
  std::string what;
  switch (end.kind) {
    case EndKind::Done:
      what = command + (end.activity.unlogged.empty()
                            ? "ended without errors"
                            : "ended, but its activity log could not be written");
      break;
    case EndKind::CompletedWithErrors:
      what = command + "completed with errors";
      break;
    case EndKind::ErrorScreen:
      what = command + "ended on an error screen: " + end.errorScreen;
      break;
    case EndKind::Help:
      what = "help screen shown";
      break;
    case EndKind::InputEnded:
      what = command + "stopped: input ended while waiting for a key";
      break;
  }
  return "kxvault: " + what + CountText(end.activity);
}

// The entries this run wrote, for standard output that is not a terminal.
std::string ActivityListing(const ActivityRecord& activity) {
  if (activity.logged.empty()) return {};
  std::string out = "\nActivity log entries of this run:\n";
  for (const std::string& entry : activity.logged) out += Cp437ToUtf8(entry) + "\n";
  return out;
}

// "kxvault: could not log: ENTRY: REASON" for each entry the log lost.
std::vector<std::string> UnloggedLines(const ActivityRecord& activity) {
  std::vector<std::string> lines;
  for (const UnloggedEntry& entry : activity.unlogged) {
    lines.push_back("kxvault: could not log: " + Cp437ToUtf8(entry.text) + ": " +
                    HostText(entry.reason));
  }
  return lines;
}

// Input that ends while a key is awaited leaves the command's work undone
// (the pauses after the work let ended input run their time out), so it is
// not a success.
int StatusOf(const RunEnd& end) {
  const bool failed = end.kind == EndKind::CompletedWithErrors ||
                      end.kind == EndKind::ErrorScreen || end.kind == EndKind::InputEnded ||
                      !end.activity.unlogged.empty();
  return failed ? 1 : 0;
}

}  // namespace

std::string PathErrorText() {
  return "KXPATH is not set: set it to the board's home path, such as KXPATH='C:\\KX'";
}

std::string TrapText(const Session& s, const RunError& error) {
  // Without \KXSAVE the log cannot be written and the trap halts with the
  // work directory warning, whatever the failure was.
  if (!WorkFolderExists(s)) return MissingWorkFolderText(s);
  if (std::optional<std::string> drive = BackupDriveText(s, error.error)) return *drive;
  const DosErrorRow* row = RowOf(error.error);
  return "error " + std::to_string(error.Number()) +
         (row ? " (" + std::string(row->meaning) + ")" : std::string()) + ": " +
         HostText(error.what());
}

std::string WarningText(const Session& s) {
  if (s.pf.dos.Exists(ConfigPath(s))) return "the command stopped at a warning";
  const std::optional<std::string> host = HostOf(s.pf.dos, ConfigPath(s));
  return "KXVAULT.CFG not found: expected " +
         (host ? HostText(*host) : Cp437ToUtf8(ConfigPath(s))) + "; run kxvault /C to create it";
}

std::vector<std::string> HostHints(const Session& s) {
  std::vector<std::string> hints;
  auto hint = [&](const std::string& entry) {
    if (entry.rfind(kFailedCommandPrefix, 0) != 0) return;
    const std::string drives = DrivesOf(s.pf.dos, entry.substr(kFailedCommandPrefix.size()));
    hints.push_back("kxvault: " + Cp437ToUtf8(entry) + (drives.empty() ? "" : " [" + drives + "]"));
  };
  for (const std::string& entry : s.activity.logged) hint(entry);
  for (const UnloggedEntry& entry : s.activity.unlogged) hint(entry.text);
  if (!s.activity.unlogged.empty()) {
    const std::optional<std::string> host = HostOf(s.pf.dos, ConfigPath(s));
    hints.push_back("kxvault: the activity log is " +
                    (host ? HostText(*host) : Cp437ToUtf8(ConfigPath(s))));
  }
  return hints;
}

void PublishSignalReport(const Session& s) {
  SignalEndReport report{.command = Cp437ToUtf8(s.tail.substr(0, 2)),
                         .unlogged = s.activity.unlogged.size(),
                         .errorLines = UnloggedLines(s.activity),
                         .offScreenLines = HostHints(s)};
  for (const std::string& entry : s.activity.logged) report.entries.push_back(Cp437ToUtf8(entry));
  PublishSignalEndReport(report);
}

RunReport ReportFor(const RunEnd& end) {
  RunReport report{.status = StatusOf(end), .afterScreen = ActivityListing(end.activity)};
  // Ended input is told once, by the summary, wherever standard error goes:
  // the wait's own note says the same.
  const bool inputEnded = end.kind == EndKind::InputEnded;
  if (!end.note.empty() && !inputEnded) report.errorLines.push_back(HostText(end.note));
  for (std::string& line : UnloggedLines(end.activity)) report.errorLines.push_back(line);
  report.offScreenLines = end.hints;
  (inputEnded ? report.errorLines : report.offScreenLines).push_back(Summary(end));
  return report;
}

}  // namespace kx
