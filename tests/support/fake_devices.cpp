/*
 * Replaces keyboard, clock, speaker, screen and drives with scripted ones, so that tests need
 * neither hardware nor real waiting. Queued keys are taken from the front by WaitKey, while
 * timeouts, sleeps and tones pass through Advance, which moves the fake clock and the waited total
 * together. Screens and tones are recorded for later checks. Drives are folders, by default below
 * one temporary base, and Environment passes their roots on as variables. The last functions read
 * cells of a screen or compare its dump with a stored golden file.
 */
#include "support/fake_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kx::testing {

namespace {

std::string TwoDigits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// Only ASCII lower-case letters change, so 'c' becomes 'C'; other characters pass through, and
// callers that index by letter have to check the range themselves.
char DriveLetter(char drive) {
  return (drive >= 'a' && drive <= 'z') ? static_cast<char>(drive - 'a' + 'A') : drive;
}

std::filesystem::path GoldenPath(const std::string& name) {
  return std::filesystem::path(KX_SOURCE_DIR) / "tests" / "golden" / (name + ".txt");
}

// A final newline adds no empty line: "a\n" and "a" both give one line. A carriage return stays in
// its line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

FakeDevices::FakeDevices() { SetNow(1995, 1, 5, 14, 5, 9); }

void FakeDevices::Keys(const std::vector<std::string>& keys) {
  keys_.insert(keys_.end(), keys.begin(), keys.end());
}

// Each byte becomes a key of its own, so keys with longer codes have to be queued through Keys.
void FakeDevices::Type(const std::string& text) {
  for (char c : text) keys_.push_back(std::string(1, c));
}

// The clock holds local time as if it were UTC, so no time zone or daylight
// saving rule of the host can shift what a test set.
void FakeDevices::SetNow(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  now_ = std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Zero or negative durations change neither the clock nor the total.
void FakeDevices::Advance(double seconds) {
  if (seconds <= 0) return;
  waited_ += seconds;
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(seconds));
}

KeyWait FakeDevices::WaitKey(std::chrono::milliseconds timeout) {
  // An empty queue reports the end of input without moving the clock, so a script that is too
  // short does not look like a timeout.
  if (keys_.empty()) return KeyWait{KeyWait::InputEnded, {}};
  std::string key = std::move(keys_.front());
  keys_.pop_front();
  // A queued kNoKey stands for nobody pressing a key: it uses up the whole timeout on the fake
  // clock, 0.5 s for 500 ms, yet returns at once.
  if (key == kNoKey) {
    Advance(std::chrono::duration<double>(timeout).count());
    return KeyWait{KeyWait::Timeout, {}};
  }
  return KeyWait{KeyWait::Key, std::move(key)};
}

void FakeDevices::Sleep(std::chrono::milliseconds duration) {
  Advance(std::chrono::duration<double>(duration).count());
}

DateTime FakeDevices::Now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(now_);
  std::tm tm{};
  gmtime_r(&t, &tm);
  DateTime dt;
  // The date is month first; the constructor's default moment reads "01-05-1995" and "14:05:09".
  dt.date = TwoDigits(tm.tm_mon + 1) + "-" + TwoDigits(tm.tm_mday) + "-" +
            std::to_string(tm.tm_year + 1900);
  dt.time = TwoDigits(tm.tm_hour) + ":" + TwoDigits(tm.tm_min) + ":" + TwoDigits(tm.tm_sec);
  return dt;
}

void FakeDevices::Tone(double hertz, double seconds) {
  tones.push_back({hertz, seconds});
  Advance(seconds);
}

void FakeDevices::Rest(double seconds) {
  // A pause is kept as a tone of 0 hertz, so the durations in tones add up to the whole tune,
  // silences included.
  tones.push_back({0, seconds});
  Advance(seconds);
}

void FakeDevices::Present(const TextScreen& screen) {
  // The screen is recorded before the callback runs, so a callback already finds it as the last
  // entry.
  presented.push_back(screen);
  if (onPresent) onPresent(screen);
}

TempDrives::TempDrives() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxtest.XXXXXX";
  // mkdtemp replaces the X characters in the string's own buffer, so afterwards pattern holds the
  // real folder name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  base_ = std::filesystem::canonical(pattern);
}

TempDrives::~TempDrives() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

std::filesystem::path TempDrives::Map(char drive) {
  const char letter = DriveLetter(drive);
  std::filesystem::path root = base_ / (std::string("drive_") + letter);
  std::filesystem::create_directories(root);
  MapTo(letter, root);
  return root;
}

void TempDrives::MapTo(char drive, const std::filesystem::path& host) {
  const char letter = DriveLetter(drive);
  // This check guards the index below, where 'A' is 0 and 'C' is 2.
  if (letter < 'A' || letter > 'Z') throw std::invalid_argument("not a drive letter");
  roots_[static_cast<std::size_t>(letter - 'A')] = host.string();
}

// A letter not mapped yet gives an empty path, which would make file names relative to the working
// directory; map the drive first.
std::filesystem::path TempDrives::Root(char drive) const {
  return roots_.at(static_cast<std::size_t>(DriveLetter(drive) - 'A'));
}

void TempDrives::WriteFile(char drive, const std::string& relative, const std::string& content) {
  const std::filesystem::path path = Root(drive) / relative;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void TempDrives::WriteProgram(const std::string& name, const std::string& body) const {
  std::filesystem::create_directories(base_ / "bin");
  const std::filesystem::path path = base_ / "bin" / name;
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // becomes executable.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string TempDrives::ReadFile(char drive, const std::string& relative) const {
  const std::filesystem::path path = Root(drive) / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file that cannot be opened gives an empty string, whereas ReadFile throws.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> TempDrives::Environment() const {
  std::vector<std::string> env;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    // Unmapped drives get no variable; index 2 with a root gives KXVAULT_DRIVE_C=<root>.
    if (roots_[i].empty()) continue;
    env.push_back(std::string("KXVAULT_DRIVE_") + static_cast<char>('A' + i) + "=" + roots_[i]);
  }
  return env;
}

std::string RowText(const TextScreen& screen, int row) { return screen.RowText(row); }

// Columns count from 1. A length running past the row's end is cut short, but a start beyond it
// throws std::out_of_range.
std::string TextAt(const TextScreen& screen, int row, int column, int length) {
  return screen.RowText(row).substr(static_cast<std::size_t>(column - 1),
                                    static_cast<std::size_t>(length));
}

// The attribute byte holds the foreground in its low four bits, the background in the next three
// and blink in the top one: 0x9E is foreground 14 on background 1, blinking.
int ForegroundAt(const TextScreen& screen, int row, int column) {
  return screen.At(row, column).attr & 0x0F;
}
int BackgroundAt(const TextScreen& screen, int row, int column) {
  return (screen.At(row, column).attr >> 4) & 0x07;
}
bool BlinkAt(const TextScreen& screen, int row, int column) {
  return (screen.At(row, column).attr & 0x80) != 0;
}

// Returns an empty string on a match and otherwise a message for the test to show. With
// KX_UPDATE_GOLDEN set to exactly 1 it overwrites the golden file and compares nothing.
std::string CompareGolden(const TextScreen& screen, const std::string& name) {
  const std::filesystem::path path = GoldenPath(name);
  const std::string dump = ScreenDump(screen);
  const char* update = std::getenv("KX_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << dump;
    return out ? std::string() : "cannot write golden file " + path.string();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "golden file " + path.string() +
           " is missing; run the test with KX_UPDATE_GOLDEN=1 to create it";
  }
  std::ostringstream stored;
  stored << in.rdbuf();
  if (stored.str() == dump) return {};
  const auto want = SplitLines(stored.str());
  const auto got = SplitLines(dump);
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "<none>";
    const std::string g = i < got.size() ? got[i] : "<none>";
    if (w != g) {
      return "screen differs from " + path.string() + " at dump line " + std::to_string(i + 1) +
             "\n  golden: " + w + "\n  actual: " + g +
             "\n(rerun with KX_UPDATE_GOLDEN=1 to accept the new screen)";
    }
  }
  // Reached when the texts differ but their split lines agree, as when just one of them ends in a
  // newline.
  return "screen differs from " + path.string() + " in line endings";
}

}  // namespace kx::testing
