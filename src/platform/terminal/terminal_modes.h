// The terminal's modes: raw while the run reads keys, as they were after.
#pragma once

#include <termios.h>

#include "platform/terminal/signal_guard.h"

namespace kx {

// When standard input is a terminal, takes raw mode (no line editing, no
// echo, no CR or LF translation, no flow control; Ctrl-C still makes
// SIGINT) and tells the guard both modes, so that a stop, a continue or an
// ending signal can give them back or take them again.
class TerminalModes {
 public:
  explicit TerminalModes(SignalGuard& guard);
  ~TerminalModes() { GiveBack(); }
  TerminalModes(const TerminalModes&) = delete;
  TerminalModes& operator=(const TerminalModes&) = delete;

  // The modes as they were (once; nothing when raw mode was never taken).
  void GiveBack();

 private:
  SignalGuard& guard_;
  termios saved_{};
  bool raw_ = false;
};

}  // namespace kx
