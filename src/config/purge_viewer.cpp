// The /D log purge and the /L viewer of KXVAULT.CFG.
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "config/dialogue.h"
#include "config/settings_file.h"
#include "console/clock.h"
#include "console/screen_primitives.h"
#include "platform/os/command.h"
#include "platform/os/dos.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"

namespace kx {

namespace {

constexpr std::string_view kConfigName = "KXVAULT.CFG";
constexpr std::string_view kPurgeTail = "/D";
constexpr std::string_view kRecreateHint = "Type KXVAULT /C to recreate KXVAULT.CFG";
constexpr std::string_view kNoFileToDelete = "WARNING! KXVAULT.CFG does NOT exist to DELETE data!";
constexpr std::string_view kNoFileToList = "WARNING! KXVAULT.CFG does NOT exist to LIST data!";
constexpr std::string_view kPutBackEntry =
    "KXVAULT.CFG was put back from KXVAULT.~~~ left by an interrupted purge at ";
constexpr std::string_view kListErrorBanner =
    "KXVAULT v2.4 ERROR! ERROR! ERROR! - KORVAX BBS backup";

constexpr std::string_view kViewerHeading = "Viewing KXVAULT.CFG";
constexpr std::string_view kNextPagePrompt = " << PRESS A KEY FOR NEXT PAGE >> ";
constexpr std::string_view kExitPrompt = " << PRESS A KEY TO EXIT VIEWER >> ";
constexpr int kWindowTop = 2;
constexpr int kWindowBottom = 23;
constexpr int kLinesPerPage = 21;
constexpr int kPromptRow = 23;
constexpr int kSettingLines = 12;

std::string TempPath(const Session& s) {
  return std::string(1, s.workDrive) + ":\\KXSAVE\\KXVAULT.~~~";
}

// Whether the host file holds what a purge writes to KXVAULT.~~~: twelve
// lines, each ended by CR LF, and nothing after them. A purge killed while
// writing it leaves fewer.
// Anything but a regular file there holds nothing (and is never waited on).
bool HoldsTheSettingLines(const std::string& host) {
  constexpr std::size_t kMostBytes = 1 << 16;  // far beyond twelve setting lines
  int err = 0;
  const posix::Fd fd(OpenHostRegular(host, O_RDONLY, 0, err));
  if (!fd) return false;
  std::string text(kMostBytes + 1, '\0');
  std::size_t size = 0;
  for (std::size_t got = 1; got != 0 && size < text.size(); size += got) {
    if (posix::ReadSome(fd.get(), text.data() + size, text.size() - size, got) != 0) return false;
  }
  text.resize(size);
  if (text.size() > kMostBytes || !text.ends_with("\r\n")) return false;
  return std::count(text.begin(), text.end(), '\n') == kSettingLines;
}

// A warning on a cleared screen, shown for ten seconds or until a key; the
// run ends with it standing.
RunOutcome WarnAndEnd(Session& s, int firstRow, std::string_view warning) {
  SetColor(s.pf.screen, kYellow, kBlack);
  CenterText(s.pf.screen, firstRow, warning);
  CenterText(s.pf.screen, firstRow + 1, kRecreateHint);
  PauseSeconds(s.pf, 10);
  return {.ending = Ending::Quiet};
}

void ShowPagePrompt(Session& s, std::string_view prompt) {
  SetColor(s.pf.screen, kWhite, kLightGrey);
  CenterText(s.pf.screen, kPromptRow, prompt);
  SetColor(s.pf.screen, kYellow, kBlue);
}

}  // namespace

void PutBackInterruptedPurge(Session& s) {
  Dos& dos = s.pf.dos;
  if (dos.Exists(ConfigPath(s)) || !dos.Exists(TempPath(s))) return;
  try {
    if (!HoldsTheSettingLines(dos.HostPath(TempPath(s)))) return;
    dos.Rename(TempPath(s), kConfigName);
  } catch (const RunError&) {
    return;  // the command meets the missing file as it would have
  }
  LogLine(s, std::string(kPutBackEntry) + TimeOnDate(s.pf.devices));
}

void PutPurgedConfigInPlace(Session& s) {
  Dos& dos = s.pf.dos;
  if (dos.Exists(ConfigPath(s)) || !dos.Exists(TempPath(s))) return;
  dos.Rename(TempPath(s), kConfigName);
}

RunOutcome PurgeLog(Session& s) {
  Dos& dos = s.pf.dos;
  // Only the bare switch warns; a longer tail reads the missing file and
  // fails with error 53 in the error trap.
  if (!dos.Exists(kConfigName) && s.tail == kPurgeTail) {
    MissingFileAlarm(s.pf.devices, s.pf.screen);
    s.pf.screen.Clear();
    return WarnAndEnd(s, 10, kNoFileToDelete);
  }
  ReadSettings(s);

  // The twelve lines go to the temporary file first; KXVAULT.CFG is deleted
  // only once that file is written and on the disk with its name, so a
  // crash or kill after the delete finds it whole at the next start-up.
  FileChannel& channel = s.pf.channel;
  channel.Create(dos, TempPath(s));
  WriteSettingLines(channel, s.settings);
  channel.Sync();
  channel.Close();
  dos.Delete(ConfigPath(s));

  const std::string rename = "RENAME " + TempPath(s) + " " + std::string(kConfigName);
  try {
    RunCommandLine(s.pf, rename);
  } catch (const RunError&) {
    PutPurgedConfigInPlace(s);
    throw;
  }
  PutPurgedConfigInPlace(s);
  return {.ending = Ending::Closing};
}

RunOutcome ListConfig(Session& s) {
  s.pf.screen.Clear();
  if (!s.pf.dos.Exists(kConfigName)) {
    MissingFileAlarm(s.pf.devices, s.pf.screen);
    s.pf.screen.Clear();
    DrawBox(s.pf.screen, BoxStyle::Wide, 8, 9, 10);
    SetForeground(s.pf.screen, kYellow);
    CenterText(s.pf.screen, 9, kListErrorBanner);
    return WarnAndEnd(s, 12, kNoFileToList);
  }
  return ViewConfigFile(s);
}

RunOutcome ViewConfigFile(Session& s) {
  TextScreen& screen = s.pf.screen;
  screen.Clear();
  SetColor(s.pf.screen, kBlack, kLightCyan);
  Locate(s.pf.screen, 1, 1);
  Print(s.pf.screen, std::string(80, ' '));
  SetColor(s.pf.screen, kBlack, kCyan);
  CenterText(s.pf.screen, 1, kViewerHeading);

  FileChannel& channel = s.pf.channel;
  channel.OpenRead(s.pf.dos, ConfigPath(s));
  screen.SetWindow(kWindowTop, kWindowBottom);
  int count = 0;
  while (!channel.AtEnd()) {
    const std::string line = channel.ReadLine();
    SetColor(s.pf.screen, kYellow, kBlue);
    PrintLine(s.pf.screen, line);
    if (++count == kLinesPerPage) {
      ShowPagePrompt(s, kNextPagePrompt);
      WaitKeyPlain(s.pf);
      count = 0;
      screen.ClearWindow();
    }
  }
  channel.Close();
  ShowPagePrompt(s, kExitPrompt);
  // The whole file has been shown: input that ends here is no failure.
  WaitLastKey(s.pf);
  screen.Clear();
  screen.ResetWindow();
  return {.ending = Ending::Closing};
}

}  // namespace kx
