/*
 * Draws screens on a terminal as they change, or writes just the final one as text elsewhere.
 * Present brings the guard's snapshot up to date before drawing, so a signal during the write
 * finds the newest end ready. last_ points at the caller's screen, which must therefore stay alive
 * while Resized can be called.
 */
#include "platform/terminal/terminal_output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "platform/os/posix.h"

namespace kx {

namespace {

// Output to the terminal; a failure loses only output.
void WriteAllRaw(const std::string& s) { (void)posix::WriteAll(STDOUT_FILENO, s.data(), s.size()); }

}  // namespace

TerminalOutput::TerminalOutput(const TerminalCaps& caps, bool drawn, SignalGuard& guard)
    : drawn_(drawn),
      asciiText_(!drawn && ::isatty(STDOUT_FILENO) == 1 && !caps.utf8),
      guard_(guard),
      renderer_(caps) {
  // Both of the guard's slots hold an end before anything is shown.
  TakeSnapshot(TextScreen{});
  TakeSnapshot(TextScreen{});
}

void TerminalOutput::Present(const TextScreen& screen) {
  last_ = &screen;
  TakeRedraw();
  // The flag forces the first snapshot even when the screen's version is 0, the starting value of
  // snapshotVersion_.
  if (screen.Version() != snapshotVersion_ || !snapshotTaken_) {
    TakeSnapshot(screen);
    snapshotVersion_ = screen.Version();
    snapshotTaken_ = true;
  }
  if (drawn_) WriteAllRaw(renderer_.Render(screen));
}

void TerminalOutput::Resized() {
  if (!drawn_) return;
  ReadTerminalSize();
  TakeRedraw();
  if (last_) WriteAllRaw(renderer_.Render(*last_));
}

int TerminalOutput::FinishOnTerminal(const TextScreen& screen) {
  if (!drawn_) return 0;
  // Finish draws no cells, so Render goes first; with row 10 the last one used, Finish leaves the
  // cursor on row 11.
  const std::string last = renderer_.Render(screen) + renderer_.Finish(screen);
  return posix::WriteAll(STDOUT_FILENO, last.data(), last.size());
}

int TerminalOutput::WriteFinalScreen(const TextScreen& screen) {
  int err = 0;
  if (!drawn_) {
    const std::string text = FinalText(screen);
    err = posix::WriteAll(STDOUT_FILENO, text.data(), text.size());
  }
  const std::string& dumpPath = guard_.DumpPath();
  if (dumpPath.empty()) return err;
  std::ofstream out(dumpPath, std::ios::binary | std::ios::trunc);
  out << ScreenDump(screen);
  // A failed dump is only reported; the result still speaks for standard output alone.
  if (!out) std::cerr << "kxvault: cannot write the screen dump " << dumpPath << "\n";
  return err;
}

std::string TerminalOutput::FinalText(const TextScreen& screen) const {
  return asciiText_ ? ScreenText(screen, AppendAsciiGlyph) : ScreenText(screen);
}

void TerminalOutput::TakeSnapshot(const TextScreen& screen) {
  guard_.Publish({.finish = renderer_.Finish(screen),
                  .text = FinalText(screen),
                  .dump = guard_.DumpPath().empty() ? std::string() : ScreenDump(screen)});
}

// After a continue the terminal may show anything: everything is sent.
void TerminalOutput::TakeRedraw() {
  if (guard_.TakeRedraw()) renderer_.Invalidate();
}

void TerminalOutput::ReadTerminalSize() {
  winsize ws{};
  // A reported size of 0x0 would be raised to 1x1 by the renderer and show the too-small notice,
  // so the full screen size is assumed instead.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    renderer_.Resize(ws.ws_row, ws.ws_col);
  } else {
    renderer_.Resize(kScreenRows, kScreenCols);
  }
}

}  // namespace kx
