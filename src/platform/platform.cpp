#include "platform/platform.h"

#include <algorithm>
#include <chrono>

#include "platform/run_error.h"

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

// The line is edited in place on the cursor's row: it never runs past
// column 80, and what it drew is blanked when it shrinks. The cursor stays on
// the row when the line ends (callers place their next output themselves).
std::string ReadLine(Platform& pf, const std::function<void()>& eachPass) {
  TextScreen& screen = pf.screen;
  const int row = screen.CursorRow();
  const int startColumn = screen.CursorColumn();
  const std::size_t maxLength = static_cast<std::size_t>(kScreenCols - startColumn + 1);
  std::string line;
  std::size_t cursor = 0;
  std::size_t drawn = 0;

  auto redraw = [&] {
    screen.Locate(row, startColumn);
    screen.Write(line);
    if (drawn > line.size()) screen.Write(std::string(drawn - line.size(), ' '));
    drawn = line.size();
    screen.Locate(row, std::min(kScreenCols, startColumn + static_cast<int>(cursor)));
  };

  for (;;) {
    const std::string key = WaitKey(pf, eachPass);
    if (key.size() == 2 && key[0] == '\0') {
      switch (static_cast<unsigned char>(key[1])) {
        case scan::kLeft:
          if (cursor > 0) --cursor;
          break;
        case scan::kRight:
          if (cursor < line.size()) ++cursor;
          break;
        case scan::kHome:
          cursor = 0;
          break;
        case scan::kEnd:
          cursor = line.size();
          break;
        case scan::kDel:
          if (cursor < line.size()) line.erase(cursor, 1);
          break;
        default:
          continue;  // other extended keys do nothing here
      }
      redraw();
      continue;
    }
    if (key.size() != 1) continue;
    const auto ch = static_cast<unsigned char>(key[0]);
    if (ch == '\r' || ch == '\n') return line;
    if (ch == 8 || ch == 127) {
      if (cursor > 0) line.erase(--cursor, 1);
    } else if (ch == 27) {
      line.clear();
      cursor = 0;
    } else if (ch >= 32) {
      if (line.size() >= maxLength) continue;
      line.insert(cursor++, 1, static_cast<char>(ch));
    } else {
      continue;  // other control keys are ignored
    }
    redraw();
  }
}

}  // namespace kx
