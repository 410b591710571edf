// The display of the real terminal, or the final screen for standard output
// that is not one.
#pragma once

#include <cstdint>
#include <string>

#include "platform/terminal/screen.h"
#include "platform/terminal/signal_guard.h"
#include "platform/terminal/terminal_renderer.h"

namespace kx {

// Draws each presented screen on the terminal (only the changed cells), the
// whole screen after a continue or a resize, and keeps the guard's snapshot
// of the end up to date with the screen presented last.
class TerminalOutput {
 public:
  // drawn: standard output is a terminal that can place the cursor.
  TerminalOutput(const TerminalCaps& caps, bool drawn, SignalGuard& guard);

  bool Drawn() const { return drawn_; }
  // Shows the screen as it now stands.
  void Present(const TextScreen& screen);
  // The terminal's size read again and the last screen drawn whole.
  void Resized();
  // The end on the terminal: the last screen drawn, colours reset, the
  // cursor placed (before the modes are given back). Returns 0 or the errno
  // of the failed write.
  int FinishOnTerminal(const TextScreen& screen);
  // Then the final screen for standard output that is not the terminal, and
  // the screen dump file. Returns 0 or the errno of a failed write to
  // standard output.
  int WriteFinalScreen(const TextScreen& screen);

 private:
  // The final screen as text: UTF-8, but on a terminal (one that is not
  // drawn on) whose locale is not UTF-8, the ASCII stand-ins.
  std::string FinalText(const TextScreen& screen) const;
  void TakeSnapshot(const TextScreen& screen);
  void TakeRedraw();
  void ReadTerminalSize();

  bool drawn_;
  bool asciiText_;
  SignalGuard& guard_;
  TerminalRenderer renderer_;
  const TextScreen* last_ = nullptr;
  std::uint64_t snapshotVersion_ = 0;
  bool snapshotTaken_ = false;
};

}  // namespace kx
