// The test double of the platform's devices: scripted keys, a clock the test
// sets that advances instantly through pauses, a recording speaker, and every
// presented screen kept for assertions. Drives stay real folders.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/terminal/devices.h"
#include "platform/terminal/platform.h"
#include "platform/terminal/screen.h"

namespace kx::testing {

// One item of a key script: a key's text, or kNoKey, which lets one wait run
// out without a key (a pause times out, a poll finds nothing).
inline const std::string kNoKey = std::string("\x01NOKEY", 6);
// Extended keys as the keyboard gives them.
inline std::string ExtendedKey(unsigned char scanCode) { return DosExtendedKey(scanCode); }
inline const std::string kEsc = "\x1b";
inline const std::string kEnter = "\r";

struct PlayedTone {
  double hertz;  // 0 for a rest
  double seconds;
};

class FakeDevices : public Devices {
 public:
  FakeDevices();

  // Keys are given out in order. An empty script is ended input.
  void Keys(const std::vector<std::string>& keys);
  void Type(const std::string& text);  // one key per byte
  std::size_t KeysLeft() const { return keys_.size(); }

  // The clock: a local date and time the test sets; waits advance it.
  void SetNow(int year, int month, int day, int hour, int minute, int second);
  double SecondsWaited() const { return waited_; }

  KeyWait WaitKey(std::chrono::milliseconds timeout) override;
  void Sleep(std::chrono::milliseconds duration) override;
  DateTime Now() override;
  void Tone(double hertz, double seconds) override;
  void Rest(double seconds) override;
  void Present(const TextScreen& screen) override;
  int DosMajor() override { return dosMajor; }
  int DosMinor() override { return dosMinor; }
  int DisplayCode() override { return displayCode; }

  int dosMajor = 6;
  int dosMinor = 22;
  int displayCode = 8;
  std::vector<PlayedTone> tones;      // every tone and rest, in order
  std::vector<TextScreen> presented;  // every screen presented, in order
  // Called after each screen is presented: a test acts at a known step of
  // a run there (every copy and child program presents the screen first).
  std::function<void(const TextScreen&)> onPresent;

 private:
  void Advance(double seconds);
  std::deque<std::string> keys_;
  std::chrono::system_clock::time_point now_;
  double waited_ = 0;
};

// Temporary host folders as drives, removed at the end of the test.
class TempDrives {
 public:
  TempDrives();
  ~TempDrives();
  TempDrives(const TempDrives&) = delete;
  TempDrives& operator=(const TempDrives&) = delete;

  // Maps a drive to a fresh folder (created) and returns its host path.
  std::filesystem::path Map(char drive);
  // Maps a drive to a given host path (which may not exist).
  void MapTo(char drive, const std::filesystem::path& host);
  std::filesystem::path Root(char drive) const;
  std::array<std::string, 26> Roots() const { return roots_; }
  std::filesystem::path Base() const { return base_; }

  // Writes a file (folders on the way are made) under a drive's root.
  void WriteFile(char drive, const std::string& relative, const std::string& content);
  std::string ReadFile(char drive, const std::string& relative) const;
  // Writes an executable shell script `name` into the program folder
  // Base()/bin (made when missing): "#!/bin/sh" and `body`.
  void WriteProgram(const std::string& name, const std::string& body) const;

  // The environment entries for a child or a built program (KXVAULT_DRIVE_X=...).
  std::vector<std::string> Environment() const;

 private:
  std::filesystem::path base_;
  std::array<std::string, 26> roots_{};
};

// A host file's bytes; empty when it cannot be read.
std::string Slurp(const std::filesystem::path& path);

// The code page 437 text of a screen row, and of a stretch of it.
std::string RowText(const TextScreen& screen, int row);
std::string TextAt(const TextScreen& screen, int row, int column, int length);
// The attribute of a cell as "fg on bg" numbers.
int ForegroundAt(const TextScreen& screen, int row, int column);
int BackgroundAt(const TextScreen& screen, int row, int column);
bool BlinkAt(const TextScreen& screen, int row, int column);

// A golden screen: the dump format of ScreenDump, compared with a file under
// tests/golden/. With KX_UPDATE_GOLDEN=1 in the environment the file is
// written instead. Returns an empty string on a match, else a description.
std::string CompareGolden(const TextScreen& screen, const std::string& name);

}  // namespace kx::testing
