#include "platform/terminal/platform.h"

#include <algorithm>
#include <chrono>

#include "platform/os/run_error.h"

namespace kx {

namespace {

constexpr std::chrono::milliseconds kPollWait{250};

}  // namespace

std::optional<std::string> PollKey(Platform& pf) {
  pf.devices.Present(pf.screen);
  KeyWait wait = pf.devices.WaitKey(kPollWait);
  switch (wait.status) {
    case KeyWait::Key:
      return std::move(wait.key);
    case KeyWait::Timeout:
      return std::nullopt;
    case KeyWait::InputEnded:
      break;
  }
  EndRun("input ended while waiting for a key");
}

std::string WaitKey(Platform& pf, const std::function<void()>& eachPass) {
  for (;;) {
    if (eachPass) eachPass();
    if (auto key = PollKey(pf)) return *key;
  }
}

bool WaitLastKey(Platform& pf) {
  for (;;) {
    pf.devices.Present(pf.screen);
    const KeyWait wait = pf.devices.WaitKey(kPollWait);
    if (wait.status == KeyWait::Key) return true;
    if (wait.status == KeyWait::InputEnded) return false;
  }
}

bool Pause(Platform& pf, double seconds) {
  pf.devices.Present(pf.screen);
  const auto length =
      std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0 + 0.5));
  const KeyWait wait = pf.devices.WaitKey(length);
  if (wait.status == KeyWait::Key) return true;
  // Ended input returns at once without waiting; the pause still lasts its time.
  if (wait.status == KeyWait::InputEnded) pf.devices.Sleep(length);
  return false;
}

namespace {

// The tone of a key refused by a full line when the caller names no cue.
constexpr double kFullLineHertz = 800;
constexpr double kFullLineTicks = 2;

// The line being typed and the stretch of it that the field shows.
struct TypedLine {
  std::string text;
  std::size_t cursor = 0;  // index into text
  std::size_t offset = 0;  // the first character shown
  std::size_t drawn = 0;   // how many cells of the field hold what it wrote
};

// Applies an editing key (NUL and a scan code); false for the extended keys
// that do nothing here.
bool ApplyExtendedKey(TypedLine& line, unsigned char scanCode) {
  switch (scanCode) {
    case scan::kLeft:
      if (line.cursor > 0) --line.cursor;
      return true;
    case scan::kRight:
      if (line.cursor < line.text.size()) ++line.cursor;
      return true;
    case scan::kHome:
      line.cursor = 0;
      return true;
    case scan::kEnd:
      line.cursor = line.text.size();
      return true;
    case scan::kDel:
      if (line.cursor < line.text.size()) line.text.erase(line.cursor, 1);
      return true;
    default:
      return false;
  }
}

// Scrolls the view so that the cursor stays inside a field of `width` cells,
// showing as much of the line as fits (the cell after the end counts, since
// the cursor may stand there).
void ScrollToCursor(TypedLine& line, std::size_t width) {
  const std::size_t cells = line.text.size() + 1;
  line.offset = std::min(line.offset, cells > width ? cells - width : 0);
  if (line.cursor < line.offset) line.offset = line.cursor;
  if (line.cursor >= line.offset + width) line.offset = line.cursor - width + 1;
}

// Writes the shown stretch over the field, blanks what it wrote before
// beyond it (but not what stood there before the line began), and puts the
// cursor in place.
void DrawField(TextScreen& screen, int row, int startColumn, std::size_t width, TypedLine& line) {
  ScrollToCursor(line, width);
  const std::string shown = line.text.substr(line.offset, width);
  screen.Locate(row, startColumn);
  screen.Write(shown);
  if (line.drawn > shown.size()) screen.Write(std::string(line.drawn - shown.size(), ' '));
  line.drawn = shown.size();
  screen.Locate(row, startColumn + static_cast<int>(line.cursor - line.offset));
}

}  // namespace

// The line is edited in place on the cursor's row and never leaves its
// field. The cursor stays on the row when the line ends (callers place their
// next output themselves).
std::string ReadLine(Platform& pf, const LineField& field) {
  TextScreen& screen = pf.screen;
  const int row = screen.CursorRow();
  const int startColumn = screen.CursorColumn();
  const auto width = static_cast<std::size_t>(std::max(1, field.lastColumn - startColumn + 1));
  TypedLine line;

  for (;;) {
    const std::string key = WaitKey(pf, field.eachPass);
    if (key.size() == 2 && key[0] == '\0') {
      if (ApplyExtendedKey(line, static_cast<unsigned char>(key[1]))) {
        DrawField(screen, row, startColumn, width, line);
      }
      continue;
    }
    if (key.size() != 1) continue;
    const auto ch = static_cast<unsigned char>(key[0]);
    if (ch == '\r' || ch == '\n') return line.text;
    if (ch == 8 || ch == 127) {
      if (line.cursor > 0) line.text.erase(--line.cursor, 1);
    } else if (ch == 27) {
      line.text.clear();
      line.cursor = 0;
    } else if (ch >= 32) {
      if (line.text.size() >= field.maxLength) {
        if (field.full) {
          field.full();
        } else {
          pf.devices.Tone(kFullLineHertz, TicksToSeconds(kFullLineTicks));
        }
        continue;
      }
      line.text.insert(line.cursor++, 1, static_cast<char>(ch));
    } else {
      continue;  // other control keys are ignored
    }
    DrawField(screen, row, startColumn, width, line);
  }
}

}  // namespace kx
