// Runs kxvault in-process over the test double, for scenario tests.
//
//   kx::testing::FakeDevices dev;          // keys, clock, tones, probes
//   kx::testing::TempDrives drives;
//   drives.Map('C');
//   drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", "...");
//   dev.Keys({"Y", kx::testing::kEnter});
//   auto r = kx::testing::RunKxvault(dev, drives, 'C', {"/C"}, "C:\\KX");
//   EXPECT_EQ(kx::testing::RowText(r.screen, 4), ...);
//
// The run starts with `currentDrive` current and its current directory
// `currentDir`; args are the command-line arguments (code page 437); kxpath
// is KXPATH (nullopt = unset). The note is the run's line for standard
// error: empty for an ordinary end, the error trap's note, or the note of
// RunEnded when input ended while a key was awaited.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "config/session.h"
#include "frame/startup.h"
#include "platform/os/run_error.h"
#include "platform/terminal/platform.h"
#include "support/fake_devices.h"

namespace kx::testing {

struct RunResult {
  TextScreen screen;              // the final screen
  std::string note;               // the line for standard error, or empty
  std::vector<PlayedTone> tones;  // every tone and rest of the run, in order
  std::string currentDir;         // the start drive's current directory at the end
};

inline RunResult RunKxvault(FakeDevices& dev, const TempDrives& drives, char currentDrive,
                            std::vector<std::string> args, std::optional<std::string> kxpath,
                            std::string currentDir = "\\") {
  Platform pf{dev, Dos(drives.Roots(), currentDrive), TextScreen{}, {}, KX_BIN_DIR};
  pf.dos.ChangeDir(currentDir);
  const std::size_t tonesBefore = dev.tones.size();
  RunResult result;
  try {
    result.note = StartUp(pf, args, kxpath ? kxpath->c_str() : nullptr).note;
  } catch (const RunEnded& ended) {
    result.note = ended.note;
  }
  result.screen = pf.screen;
  result.tones.assign(dev.tones.begin() + static_cast<std::ptrdiff_t>(tonesBefore),
                      dev.tones.end());
  result.currentDir = pf.dos.CurrentDirPath(currentDrive);
  return result;
}

// A platform and session over the test double, for calling single routines:
//   SessionRig rig;                 // drive C: mapped and current
//   rig.drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", "...");
//   kx::ShowFrame(ConsoleOf(rig.s));
// The session starts with work drive C and an empty configuration.
struct SessionRig {
  FakeDevices dev;
  TempDrives drives;
  Platform pf;
  Session s;
  SessionRig() : pf{dev, Dos(MapC(drives), 'C'), TextScreen{}, {}, KX_BIN_DIR}, s{.pf = pf} {}

 private:
  static std::array<std::string, 26> MapC(TempDrives& d) {
    d.Map('C');
    return d.Roots();
  }
};

// The lines of a text file (CR LF or LF ends), for checking KXVAULT.CFG.
inline std::vector<std::string> FileLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace kx::testing
