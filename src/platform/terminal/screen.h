// The 80x25 colour text screen in memory: a code page 437 byte and a DOS
// attribute byte per cell, with the operations of a DOS text mode program.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx {

constexpr int kScreenRows = 25;
constexpr int kScreenCols = 80;

struct Cell {
  unsigned char ch = ' ';
  // Blink bit 7, background bits 4 to 6, foreground bits 0 to 3.
  unsigned char attr = 0x07;
  bool operator==(const Cell&) const = default;
};

class TextScreen {
 public:
  TextScreen();

  // Foreground 0 to 31 (16 to 31 blink), background 0 to 15 (only the low
  // three bits are kept, as the attribute byte holds them). Anything else
  // raises RunError 5.
  void SetColor(int foreground, int background);
  void SetForeground(int foreground);  // keeps the background

  // Rows 1 to 25, columns 1 to 80; anything else raises RunError 5.
  void Locate(int row, int column);

  // Writes each byte as a glyph at the cursor (no control character is
  // interpreted). A text that ends in column 80 leaves the cursor waiting
  // there: the next character wraps to the next row; writing past the
  // bottom of the print window scrolls it.
  void Write(std::string_view cp437);
  // Write, then a line end: the cursor moves to column 1 of the next row
  // (once, also when it was waiting at column 80); on the window's bottom
  // row the window scrolls up.
  void WriteLine(std::string_view cp437 = {});
  // Output of a child program, as a DOS teletype shows it: CR, LF, BS, TAB
  // and BEL are obeyed, every other byte is a glyph.
  void WriteTeletype(std::string_view bytes);

  // Clears the whole screen with blanks in the current colours and puts the
  // cursor at row 1, column 1 (the top of the print window).
  void Clear();
  // Clears the rows of the print window only; cursor to the window's top.
  void ClearWindow();

  // Restricts printing (line ends, wrapping, scrolling, ClearWindow) to rows
  // top to bottom; the cursor goes to the window's top row, column 1.
  // The default window is rows 1 to 24; rows outside 1..25 raise RunError 5.
  void SetWindow(int top, int bottom);
  void ResetWindow();  // back to rows 1 to 24

  // State, for renderers, dumps and tests (rows and columns from 1).
  const Cell& At(int row, int column) const;
  int CursorRow() const { return row_; }
  int CursorColumn() const { return col_; }
  unsigned char Attribute() const { return attr_; }
  int WindowTop() const { return top_; }
  int WindowBottom() const { return bottom_; }
  // The code page 437 bytes of a row, 80 of them.
  std::string RowText(int row) const;
  // Rises on every change of a cell or the cursor.
  std::uint64_t Version() const { return version_; }

 private:
  void Put(unsigned char ch);
  void NewLine();
  void ScrollWindow();
  void HomeCursor();  // column 1 of the window's top row

  std::array<std::array<Cell, kScreenCols>, kScreenRows> cells_{};
  int row_ = 1;
  int col_ = 1;
  bool pendingWrap_ = false;  // the cursor waits after column 80
  unsigned char attr_ = 0x07;
  int top_ = 1;
  int bottom_ = 24;
  std::uint64_t version_ = 0;
};

// The attribute byte for a colour pair, with the range checks of SetColor.
unsigned char MakeAttribute(int foreground, int background);

// The final-screen dump: 25 lines of 80 UTF-8 glyphs, 25 lines of 160 hex
// digits (the attribute bytes), then "cursor ROW COLUMN". Each line ends in LF.
std::string ScreenDump(const TextScreen& screen);

// How a code page 437 byte is written into text.
using GlyphWriter = void (*)(std::string& out, unsigned char code);

// The screen as at most 25 lines of text, trailing blanks dropped and
// trailing empty lines dropped, for a run whose output is not a terminal
// that is drawn on. Each glyph is written by `glyph` (UTF-8 when none is
// given).
std::string ScreenText(const TextScreen& screen, GlyphWriter glyph = nullptr);

}  // namespace kx
