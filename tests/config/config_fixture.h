// Shared pieces of the configuration tests: a work drive with \KXSAVE, the
// configuration file as lines, and the sound cues picked out of a run.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings_file.h"
#include "support/fake_devices.h"
#include "support/scenario.h"

namespace kx::testing {

// Drive C: with an empty \KXSAVE, the place every run starts from.
inline void MapWorkDrive(TempDrives& drives) {
  std::filesystem::create_directories(drives.Map('C') / "KXSAVE");
}

inline std::string CrLfText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

inline std::vector<std::string> DefaultReservedLines() {
  SessionRig rig;
  SetReservedDefaults(rig.s);
  const auto& r = rig.s.settings.reservedLines;
  return {r.begin(), r.end()};
}

inline bool ConfigExists(const TempDrives& drives) {
  return std::filesystem::exists(drives.Root('C') / "KXSAVE" / "KXVAULT.CFG");
}

inline std::string ConfigText(const TempDrives& drives) {
  return drives.ReadFile('C', "KXSAVE/KXVAULT.CFG");
}

inline bool IsTone(const PlayedTone& t, double hertz, double ticks) {
  return t.hertz == hertz && std::abs(t.seconds - TicksToSeconds(ticks)) < 1e-9;
}

// WrongKeyBeep: 3000 Hz for 2 ticks, then 2000 Hz for 4 ticks.
inline int CountWrongKeyBeeps(const std::vector<PlayedTone>& tones) {
  int count = 0;
  for (std::size_t i = 0; i + 1 < tones.size(); ++i) {
    if (IsTone(tones[i], 3000, 2) && IsTone(tones[i + 1], 2000, 4)) ++count;
  }
  return count;
}

// MissingFileAlarm: four rounds of 3000 Hz for 3 ticks and 4000 Hz for 2.
inline bool IsMissingFileAlarm(const std::vector<PlayedTone>& tones) {
  if (tones.size() != 8) return false;
  for (std::size_t i = 0; i < 8; i += 2) {
    if (!IsTone(tones[i], 3000, 3) || !IsTone(tones[i + 1], 4000, 2)) return false;
  }
  return true;
}

// Whether any screen shown during the run had `text` at row and column.
inline bool WasShown(const FakeDevices& dev, int row, int column, const std::string& text) {
  for (const TextScreen& screen : dev.presented) {
    if (TextAt(screen, row, column, static_cast<int>(text.size())) == text) return true;
  }
  return false;
}

}  // namespace kx::testing
