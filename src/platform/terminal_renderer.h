// Draws the text screen on a terminal: UTF-8 glyphs, sixteen colours and
// blink, sending only the cells that changed since the last drawing.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/screen.h"

namespace kx {

enum class ColorMode {
  Ansi16,     // SGR 30-37/90-97 and 40-47
  TrueColor,  // the VGA palette as 24-bit SGR
};

// The colour mode COLORTERM asks for (truecolor or 24bit: TrueColor).
ColorMode ColorModeFromEnvironment();

class TerminalRenderer {
 public:
  explicit TerminalRenderer(ColorMode mode, int rows = kScreenRows, int cols = kScreenCols);

  // The terminal's size; what does not fit is not drawn. The next drawing
  // is a full one.
  void Resize(int rows, int cols);
  // Forget what the terminal shows: the next drawing clears it and sends
  // every cell.
  void Invalidate() { full_ = true; }

  // The bytes that bring the terminal from what was last sent to `screen`,
  // with the cursor where the screen's cursor is. Empty when nothing changed.
  std::string Render(const TextScreen& screen);

  // The bytes that end the run: colours reset, cursor shown where the
  // program left it.
  std::string Finish(const TextScreen& screen) const;

 private:
  std::string Attribute(unsigned char attr) const;
  std::string MoveTo(int row, int col) const;
  // The screen's cursor, kept within the part of the screen that is shown.
  std::string MoveToCursor(const TextScreen& screen) const;

  ColorMode mode_;
  int rows_;
  int cols_;
  bool full_ = true;
  std::array<std::array<Cell, kScreenCols>, kScreenRows> sent_{};
  std::string sentCursor_;  // the cursor move last sent
};

}  // namespace kx
