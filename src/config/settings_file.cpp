// KXVAULT.CFG: the twelve setting lines and the activity log after them.
#include "config/settings_file.h"

#include <array>
#include <string>

#include "platform/os/cp437.h"
#include "platform/os/run_error.h"

namespace kx {

namespace {

const std::string kLogRule(78, '-');  // the rule that opens each log entry

// Lines 10 to 12: kept for later use; nothing in the program reads them.
constexpr std::array<const char*, 3> kReservedDefaults = {
    "Reserved line 1 - kept by KXVAULT",
    "Reserved line 2 - kept by KXVAULT",
    "Reserved line 3 - kept by KXVAULT",
};

// The twelve lines in file order, writable or not as the record is.
template <typename Settings>
auto Lines(Settings& b) {
  return std::array{&b.backupDrive, &b.writeResults,     &b.backupProcedure,  &b.dateFormat,
                    &b.audioAlert,  &b.backupCallerLogs, &b.homeDir,          &b.workDir,
                    &b.displayDir,  &b.reservedLines[0], &b.reservedLines[1], &b.reservedLines[2]};
}

// Runs one step of LogLine; a failure skips that step only. The first
// failure's text is kept in `failure`.
template <typename Step>
void TryStep(std::string& failure, Step step) {
  try {
    step();
  } catch (const RunError& e) {
    if (failure.empty()) failure = e.what();
  }
}

// Keeps an entry in the run's record: written, or not and why.
void RecordEntry(Session& s, std::string_view text, const std::string& failure) {
  if (failure.empty()) {
    s.activity.logged.emplace_back(text);
  } else {
    s.activity.unlogged.push_back({std::string(text), failure});
  }
  if (s.onActivity != nullptr) s.onActivity(s);
}

}  // namespace

void SetReservedDefaults(Session& s) {
  for (std::size_t i = 0; i < kReservedDefaults.size(); ++i) {
    s.settings.reservedLines[i] = kReservedDefaults[i];
  }
}

std::string ConfigPath(const Session& s) {
  return std::string(1, s.workDrive) + ":\\KXSAVE\\KXVAULT.CFG";
}

void ReadSettings(Session& s) {
  FileChannel& channel = s.pf.channel;
  channel.OpenRead(s.pf.dos, ConfigPath(s));
  // Each field takes its line as it is read, so a short file leaves the
  // lines read so far in place when error 62 ends the run.
  for (std::string* line : Lines(s.settings)) *line = channel.ReadLine();
  channel.Close();
}

void WriteSettingLines(FileChannel& channel, const BackupSettings& settings) {
  for (const std::string* line : Lines(settings)) channel.WriteLine(*line);
}

void WriteSettings(Session& s, const BackupSettings& settings) {
  BackupSettings out = settings;
  for (std::string* line : Lines(out)) *line = UpperAscii(*line);
  out.backupProcedure = out.backupProcedure.substr(0, 1);
  out.reservedLines = settings.reservedLines;

  // Through a temporary in \KXSAVE renamed over the file: a run killed
  // while writing leaves the old settings, never an empty file.
  FileChannel& channel = s.pf.channel;
  channel.Replace(s.pf.dos, ConfigPath(s));
  WriteSettingLines(channel, out);
  channel.Commit();
}

std::string LogEntryHead() { return " \r\n" + kLogRule + "\r\n"; }

void LogLine(Session& s, std::string_view text) {
  FileChannel& channel = s.pf.channel;
  // A file left open by a failed operation is closed first; that failure
  // belongs to the operation, not to this entry.
  std::string leftOpen;
  if (channel.IsOpen()) TryStep(leftOpen, [&] { channel.Close(); });

  std::string failure;
  try {
    channel.Append(s.pf.dos, ConfigPath(s));
  } catch (const RunError& e) {
    failure = e.what();
    // A missing \KXSAVE halts the run: the error trap shows its warning.
    if (e.error == DosError::PathNotFound) {
      RecordEntry(s, text, failure);
      throw;
    }
  }
  // Every other failure is skipped step by step; without an open file there
  // is nothing to write.
  if (channel.IsOpen()) {
    TryStep(failure, [&] { channel.WriteLine(" "); });
    TryStep(failure, [&] { channel.WriteLine(kLogRule); });
    TryStep(failure, [&] { channel.WriteLine(text); });
    // On the disk before the entry counts as written; the folder too when
    // the entry made the file.
    TryStep(failure, [&] {
      channel.Sync(channel.Created() ? FileChannel::SyncFolder::Yes : FileChannel::SyncFolder::No);
    });
    TryStep(failure, [&] { channel.Close(); });
  }
  RecordEntry(s, text, failure);
}

}  // namespace kx
