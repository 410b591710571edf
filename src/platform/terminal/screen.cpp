/*
 * Keeps the screen as a grid of cells with a cursor, a current attribute and a print window, and
 * turns it into text or a dump. Printed bytes go through Put, which stores a cell and advances the
 * cursor, and NewLine, which moves down or scrolls the window. A wrap at column 80 is deferred in
 * pendingWrap_, which cursor moves must clear. Positions count from 1 and the array from 0, hence
 * the subtractions. Bad arguments throw before any state changes.
 */
#include "platform/terminal/screen.h"

#include "platform/os/cp437.h"
#include "platform/os/run_error.h"
#include "platform/os/utf8.h"

namespace kx {

namespace {

[[noreturn]] void BadArgument(const std::string& what) {
  throw RunError(DosError::IllegalFunctionCall, "invalid screen argument: " + what);
}

}  // namespace

unsigned char MakeAttribute(int foreground, int background) {
  if (foreground < 0 || foreground > 31) BadArgument("foreground " + std::to_string(foreground));
  if (background < 0 || background > 15) BadArgument("background " + std::to_string(background));
  // Foreground 20 on background 9 gives 4 | 0x10, and 20 being at least 16 adds the blink bit:
  // 0x94.
  unsigned attr =
      static_cast<unsigned>(foreground & 15) | (static_cast<unsigned>(background & 7) << 4);
  if (foreground >= 16) attr |= 0x80;
  return static_cast<unsigned char>(attr);
}

TextScreen::TextScreen() {
  for (auto& row : cells_) row.fill(Cell{' ', attr_});
}

void TextScreen::SetColor(int foreground, int background) {
  attr_ = MakeAttribute(foreground, background);
}

void TextScreen::SetForeground(int foreground) {
  const unsigned char fg = MakeAttribute(foreground, 0);
  // The mask keeps the background bits alone, so an old blink goes unless the new foreground asks
  // for it: 0x94 with foreground 7 becomes 0x17.
  attr_ = static_cast<unsigned char>((attr_ & 0x70) | fg);
}

void TextScreen::Locate(int row, int column) {
  if (row < 1 || row > kScreenRows) BadArgument("row " + std::to_string(row));
  if (column < 1 || column > kScreenCols) BadArgument("column " + std::to_string(column));
  row_ = row;
  col_ = column;
  // A wait left over from column 80 would send the next character to another row instead of the
  // place just set.
  pendingWrap_ = false;
  ++version_;
}

void TextScreen::Put(unsigned char ch) {
  // The wrap happens only when another character comes, so a text filling the bottom row up to
  // column 80 does not scroll the window by itself.
  if (pendingWrap_) {
    NewLine();
  }
  cells_[row_ - 1][col_ - 1] = Cell{ch, attr_};
  if (col_ == kScreenCols) {
    pendingWrap_ = true;
  } else {
    ++col_;
  }
  ++version_;
}

// Column 1 of the next row. On the window's bottom row the window scrolls;
// a cursor below the window (row 25 reached by Locate) stays on its row, and
// one above the window simply moves down.
void TextScreen::NewLine() {
  pendingWrap_ = false;
  col_ = 1;
  if (row_ == bottom_) {
    ScrollWindow();
  } else if (row_ < bottom_) {
    ++row_;
  }
  ++version_;
}

void TextScreen::ScrollWindow() {
  // cells_[r] is row r + 1, so each row takes the one below it, from the top down. In a window of
  // one row nothing is copied and the row is just blanked.
  for (int r = top_; r < bottom_; ++r) cells_[r - 1] = cells_[r];
  cells_[bottom_ - 1].fill(Cell{' ', attr_});
  ++version_;
}

void TextScreen::Write(std::string_view cp437) {
  for (char c : cp437) Put(static_cast<unsigned char>(c));
}

void TextScreen::WriteLine(std::string_view cp437) {
  Write(cp437);
  NewLine();
}

// A host child ends its lines with LF alone or with CR LF; both move to
// column 1 of the next row, so neither staircases nor leaves blank rows.
void TextScreen::WriteTeletype(std::string_view bytes) {
  for (char c : bytes) {
    const auto ch = static_cast<unsigned char>(c);
    switch (ch) {
      case '\r':
        col_ = 1;
        pendingWrap_ = false;
        ++version_;
        break;
      case '\n':
        NewLine();
        break;
      case '\b':
        // While waiting, col_ is still 80, so stepping back just ends the wait and the next byte
        // overwrites column 80.
        if (pendingWrap_) {
          pendingWrap_ = false;
        } else if (col_ > 1) {
          --col_;
        }
        ++version_;
        break;
      case '\t':
        do {
          Put(' ');
        } while (!pendingWrap_ && (col_ - 1) % 8 != 0);
        break;
      case '\a':
        break;  // the speaker is not the screen's; a bell is dropped
      default:
        Put(ch);
    }
  }
}

void TextScreen::HomeCursor() {
  row_ = top_;
  col_ = 1;
  pendingWrap_ = false;
  // Also covers the cells that Clear and ClearWindow fill just before calling this.
  ++version_;
}

void TextScreen::Clear() {
  for (auto& row : cells_) row.fill(Cell{' ', attr_});
  HomeCursor();
}

void TextScreen::ClearWindow() {
  for (int r = top_; r <= bottom_; ++r) cells_[r - 1].fill(Cell{' ', attr_});
  HomeCursor();
}

void TextScreen::SetWindow(int top, int bottom) {
  // A window of a single row is allowed. The check comes first, so a refused window leaves the old
  // one in force.
  if (top < 1 || top > kScreenRows || bottom < 1 || bottom > kScreenRows || top > bottom) {
    BadArgument("print window " + std::to_string(top) + " to " + std::to_string(bottom));
  }
  top_ = top;
  bottom_ = bottom;
  HomeCursor();
}

void TextScreen::ResetWindow() { SetWindow(1, 24); }

const Cell& TextScreen::At(int row, int column) const {
  if (row < 1 || row > kScreenRows || column < 1 || column > kScreenCols) {
    BadArgument("cell " + std::to_string(row) + "," + std::to_string(column));
  }
  return cells_[row - 1][column - 1];
}

std::string TextScreen::RowText(int row) const {
  std::string text;
  text.reserve(kScreenCols);
  for (int c = 1; c <= kScreenCols; ++c) text.push_back(static_cast<char>(At(row, c).ch));
  return text;
}

std::string ScreenDump(const TextScreen& screen) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenCols; ++c) AppendUtf8(out, Cp437Glyph(screen.At(r, c).ch));
    out.push_back('\n');
  }
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenCols; ++c) {
      const unsigned char a = screen.At(r, c).attr;
      // High digit first: attribute 0x1F is written as "1F".
      out.push_back(kHex[a >> 4]);
      out.push_back(kHex[a & 15]);
    }
    out.push_back('\n');
  }
  out += "cursor " + std::to_string(screen.CursorRow()) + " " +
         std::to_string(screen.CursorColumn()) + "\n";
  return out;
}

std::string ScreenText(const TextScreen& screen, GlyphWriter glyph) {
  std::string out;
  std::string pendingBlankLines;
  for (int r = 1; r <= kScreenRows; ++r) {
    std::string row = screen.RowText(r);
    // Code 0 shows as a blank, so it counts as one at the end of a row.
    while (!row.empty() && (row.back() == ' ' || row.back() == '\0')) row.pop_back();
    if (row.empty()) {
      // Blank rows are held back until a row with text follows, so those at the top or in between
      // are kept and those at the end are never written. A blank screen gives an empty string.
      pendingBlankLines.push_back('\n');
      continue;
    }
    out += pendingBlankLines;
    pendingBlankLines.clear();
    for (char c : row) {
      const auto code = static_cast<unsigned char>(c);
      if (glyph) {
        glyph(out, code);
      } else {
        AppendUtf8(out, Cp437Glyph(code));
      }
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace kx
