// The keyboard of the real terminal, or bytes from a pipe or a file.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "platform/terminal/devices.h"
#include "platform/terminal/key_decoder.h"

namespace kx {

// Keys from standard input: on a terminal, decoded into DOS keys (escape
// sequences by the terminfo entry, a lone Esc after a short wait); from a
// pipe or a file, one byte a key.
class TerminalInput {
 public:
  // wakeFd (or -1) is watched beside standard input: when it is readable,
  // it is drained and onWake called (the display's turn, after a resize or
  // a continue) before the wait goes on.
  TerminalInput(int wakeFd, std::function<void()> onWake);

  // As Devices::WaitKey.
  KeyWait WaitKey(std::chrono::milliseconds timeout);

 private:
  using Clock = std::chrono::steady_clock;

  std::optional<std::string> NextKey(bool timedOut);
  void ReadInput();
  void Woken();

  bool inTty_;
  bool inputEnded_ = false;
  int wakeFd_;
  std::function<void()> onWake_;
  KeyDecoder decoder_;
  std::deque<char> rawKeys_;
  Clock::time_point escapeSince_{};
};

}  // namespace kx
