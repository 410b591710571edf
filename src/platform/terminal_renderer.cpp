/*
 * Turns a grid of cells into the escape sequences that make a terminal show it, keeping in sent_ a
 * copy of what went out so that later drawings carry only the differences. The methods return
 * bytes and write nothing themselves. Resize sets the visible part and raises full_, which the
 * next Render consumes by clearing the terminal and sending each visible cell. Render records its
 * result as already sent, so the caller must deliver every returned string, in order.
 */
#include "platform/terminal_renderer.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/cp437.h"
#include "platform/utf8.h"

namespace kx {

namespace {

struct Rgb {
  int r, g, b;
};

// The VGA text-mode palette, in DOS colour order.
constexpr Rgb kVgaPalette[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// DOS colour order (blue before red) to the ANSI order (red before blue).
constexpr int kDosToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string Rgb24(int base, const Rgb& c) {
  return ";" + std::to_string(base) + ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) +
         ";" + std::to_string(c.b);
}

// A glyph that a terminal would take as a control character is never sent.
char32_t SafeGlyph(unsigned char code) {
  const char32_t g = Cp437Glyph(code);
  if (g < 0x20 || (g >= 0x7F && g < 0xA0)) return U'?';
  return g;
}

}  // namespace

ColorMode ColorModeFromEnvironment() {
  const char* ct = std::getenv("COLORTERM");
  if (ct) {
    const std::string_view v = ct;
    if (v == "truecolor" || v == "24bit") return ColorMode::TrueColor;
  }
  return ColorMode::Ansi16;
}

TerminalRenderer::TerminalRenderer(ColorMode mode, int rows, int cols) : mode_(mode) {
  Resize(rows, cols);
}

void TerminalRenderer::Resize(int rows, int cols) {
  rows_ = std::clamp(rows, 0, kScreenRows);
  cols_ = std::clamp(cols, 0, kScreenCols);
  full_ = true;
}

std::string TerminalRenderer::Attribute(unsigned char attr) const {
  const int fg = attr & 0x0F;
  const int bg = (attr >> 4) & 0x07;
  // Starting from a reset keeps blink or colours of the previous cell from carrying over. In
  // Ansi16 mode attribute 0x1E has foreground 14, giving 90 + 3, and background 1, giving 40 + 4:
  // ESC[0;93;44m.
  std::string s = "\x1b[0";
  if (mode_ == ColorMode::TrueColor) {
    s += Rgb24(38, kVgaPalette[fg]) + Rgb24(48, kVgaPalette[bg]);
  } else {
    s += ";" + std::to_string(fg < 8 ? 30 + kDosToAnsi[fg] : 90 + kDosToAnsi[fg - 8]);
    s += ";" + std::to_string(40 + kDosToAnsi[bg]);
  }
  if (attr & 0x80) s += ";5";
  return s + "m";
}

std::string TerminalRenderer::MoveTo(int row, int col) const {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

std::string TerminalRenderer::Render(const TextScreen& screen) {
  std::string body;
  const bool full = full_;
  // Attributes are reset before the clear because many terminals fill erased cells with the
  // current background.
  if (full) body += "\x1b[0m\x1b[H\x1b[2J";
  full_ = false;

  int termRow = -1;  // where the terminal's cursor is after our last glyph; -1 unknown
  int termCol = -1;
  int sgr = -1;
  for (int r = 1; r <= rows_; ++r) {
    for (int c = 1; c <= cols_; ++c) {
      const Cell& cell = screen.At(r, c);
      Cell& sent = sent_[r - 1][c - 1];
      if (!full && sent == cell) continue;
      // A run of changed cells needs one move only, since each glyph leaves the cursor at the next
      // column.
      if (termRow != r || termCol != c) body += MoveTo(r, c);
      if (cell.attr != sgr) {
        body += Attribute(cell.attr);
        sgr = cell.attr;
      }
      AppendUtf8(body, SafeGlyph(cell.ch));
      sent = cell;
      termRow = r;
      termCol = c + 1;
      if (termCol > cols_) termRow = -1;  // the terminal may wait to wrap: position it anew
    }
  }
  const std::string cursor = MoveToCursor(screen);
  if (body.empty() && cursor == sentCursor_) return {};
  sentCursor_ = cursor;
  return "\x1b[?25l" + body + cursor + "\x1b[?25h";
}

std::string TerminalRenderer::MoveToCursor(const TextScreen& screen) const {
  // The inner max keeps the upper bound at 1 when no rows or columns are shown; std::clamp is
  // undefined when its upper bound lies below the lower.
  return MoveTo(std::clamp(screen.CursorRow(), 1, std::max(rows_, 1)),
                std::clamp(screen.CursorColumn(), 1, std::max(cols_, 1)));
}

std::string TerminalRenderer::Finish(const TextScreen& screen) const {
  return "\x1b[0m" + MoveToCursor(screen) + "\x1b[?25h";
}

}  // namespace kx
