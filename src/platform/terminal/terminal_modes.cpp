/*
 * Puts standard input into raw mode for the object's lifetime; raw_ stays false for a pipe or
 * failed tcgetattr, so GiveBack then does nothing.
 */
#include "platform/terminal/terminal_modes.h"

#include <unistd.h>

namespace kx {

TerminalModes::TerminalModes(SignalGuard& guard) : guard_(guard) {
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios raw = saved_;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));  // ISIG stays: Ctrl-C is SIGINT
  raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
  // A read waits for one byte, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  raw_ = true;
  guard_.ModesTaken(saved_, raw);
}

void TerminalModes::GiveBack() {
  if (!raw_) return;
  guard_.ModesGivenBack();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  raw_ = false;
}

}  // namespace kx
