#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <string>

#include "platform/cp437.h"
#include "platform/screen.h"
#include "platform/terminal_renderer.h"

namespace kx {
namespace {

constexpr unsigned char kVga[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};
constexpr int kAnsiToDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// A real terminal emulator that the renderer's bytes are fed to.
class Emulator {
 public:
  Emulator(int rows = kScreenRows, int cols = kScreenCols)
      : vt_(vterm_new(rows, cols), vterm_free) {
    vterm_set_utf8(vt_.get(), 1);
    screen_ = vterm_obtain_screen(vt_.get());
    vterm_screen_reset(screen_, 1);
  }
  void Feed(const std::string& bytes) { vterm_input_write(vt_.get(), bytes.data(), bytes.size()); }

  VTermScreenCell Cell(int row, int col) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, col - 1}, &cell);
    return cell;
  }
  VTermPos Cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_.get()), &pos);
    return pos;
  }

 private:
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt_;
  VTermScreen* screen_;
};

// The DOS colour number a terminal colour shows, -1 when it is none of them.
int DosColour(const VTermColor& c, ColorMode mode) {
  if (mode == ColorMode::Ansi16) {
    if (!VTERM_COLOR_IS_INDEXED(&c) || c.indexed.idx > 15) return -1;
    const int i = c.indexed.idx;
    return i < 8 ? kAnsiToDos[i] : 8 + kAnsiToDos[i - 8];
  }
  if (!VTERM_COLOR_IS_RGB(&c)) return -1;
  for (int i = 0; i < 16; ++i) {
    if (c.rgb.red == kVga[i][0] && c.rgb.green == kVga[i][1] && c.rgb.blue == kVga[i][2]) return i;
  }
  return -1;
}

// Every cell of the emulator against the screen in memory, and the cursor.
void ExpectSame(const Emulator& term, const TextScreen& screen, ColorMode mode, int rows = 25,
                int cols = 80) {
  int faults = 0;
  for (int r = 1; r <= rows && faults < 5; ++r) {
    for (int c = 1; c <= cols && faults < 5; ++c) {
      const Cell& want = screen.At(r, c);
      const VTermScreenCell got = term.Cell(r, c);
      const char32_t glyph = Cp437Glyph(want.ch);
      const char32_t shown = got.chars[0] == 0 ? U' ' : got.chars[0];
      const bool ok = shown == (glyph == 0 ? U' ' : glyph) && got.chars[1] == 0 &&
                      DosColour(got.fg, mode) == (want.attr & 15) &&
                      DosColour(got.bg, mode) == ((want.attr >> 4) & 7) &&
                      static_cast<bool>(got.attrs.blink) == static_cast<bool>(want.attr & 0x80);
      if (!ok) {
        ++faults;
        ADD_FAILURE() << "cell " << r << "," << c << ": code " << int(want.ch) << " attr "
                      << int(want.attr) << " shows U+" << std::hex
                      << static_cast<std::uint32_t>(shown) << " fg " << std::dec
                      << DosColour(got.fg, mode) << " bg " << DosColour(got.bg, mode) << " blink "
                      << got.attrs.blink;
      }
    }
  }
  const VTermPos cur = term.Cursor();
  EXPECT_EQ(cur.row + 1, std::min(screen.CursorRow(), rows));
  EXPECT_EQ(cur.col + 1, std::min(screen.CursorColumn(), cols));
}

// Every code and every attribute somewhere on the screen.
TextScreen Busy() {
  TextScreen s;
  for (int i = 0; i < 256 * 8; ++i) {
    const int cell = i % (25 * 80);
    s.Locate(cell / 80 + 1, cell % 80 + 1);
    s.SetColor((i / 7) % 32, (i / 3) % 8);
    s.Write(std::string(1, static_cast<char>(i % 256)));
  }
  s.Locate(7, 33);
  return s;
}

TEST(TerminalRenderer, FullDrawingMatchesTheScreen) {
  for (ColorMode mode : {ColorMode::Ansi16, ColorMode::TrueColor}) {
    SCOPED_TRACE(mode == ColorMode::Ansi16 ? "16 colours" : "24-bit colours");
    const TextScreen s = Busy();
    TerminalRenderer renderer(mode);
    Emulator term;
    term.Feed("garbage left by the shell\r\n\x1b[41mred");
    term.Feed(renderer.Render(s));
    ExpectSame(term, s, mode);
    EXPECT_EQ(renderer.Render(s), "") << "nothing changed, nothing sent";
  }
}

TEST(TerminalRenderer, SendsOnlyChangedCells) {
  TextScreen s = Busy();
  TerminalRenderer renderer(ColorMode::Ansi16);
  Emulator term;
  term.Feed(renderer.Render(s));

  s.SetColor(30, 2);
  s.Locate(3, 78);
  s.Write("\xC9\xCD\xCD\xCD\xBB");  // wraps at column 80
  s.Locate(25, 80);
  s.Write("\xF0");
  s.Locate(12, 40);
  const std::string update = renderer.Render(s);
  EXPECT_LT(update.size(), 300u);
  term.Feed(update);
  ExpectSame(term, s, ColorMode::Ansi16);

  // After a forgotten terminal (a resize), everything is sent again.
  renderer.Invalidate();
  Emulator fresh;
  fresh.Feed(renderer.Render(s));
  ExpectSame(fresh, s, ColorMode::Ansi16);

  s.Locate(1, 1);
  const std::string move = renderer.Render(s);
  EXPECT_FALSE(move.empty()) << "a cursor move alone is sent";
  term.Feed(move);
  ExpectSame(term, s, ColorMode::Ansi16);
}

TEST(TerminalRenderer, HostileBytesNeverReachTheTerminal) {
  TextScreen s;
  s.Write("\x1b[2J\x1b]0;owned\x07\x9b\r\n\x7f");
  TerminalRenderer renderer(ColorMode::TrueColor);
  const std::string out = renderer.Render(s);
  for (unsigned char b : out) {
    EXPECT_TRUE(b == 0x1b || b >= 0x20) << "control byte " << int(b);
  }
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J", out.find("\x1b[2J") + 1), std::string::npos)
      << "only the renderer's own clear";
  Emulator term;
  term.Feed(out);
  ExpectSame(term, s, ColorMode::TrueColor);
  EXPECT_EQ(term.Cell(1, 1).chars[0], static_cast<std::uint32_t>(Cp437Glyph(27)));
}

TEST(TerminalRenderer, SmallTerminalShowsWhatFits) {
  const TextScreen s = Busy();
  TerminalRenderer renderer(ColorMode::Ansi16, 10, 40);
  Emulator term(10, 40);
  term.Feed(renderer.Render(s));
  ExpectSame(term, s, ColorMode::Ansi16, 10, 40);
}

TEST(TerminalRenderer, FinishResetsColoursAndKeepsTheCursor) {
  TextScreen s;
  s.SetColor(28, 4);
  s.Locate(24, 5);
  s.Write("bye");
  TerminalRenderer renderer(ColorMode::Ansi16);
  Emulator term;
  term.Feed(renderer.Render(s) + renderer.Finish(s));
  term.Feed("x");
  const VTermScreenCell after = term.Cell(24, 8);
  EXPECT_EQ(after.chars[0], std::uint32_t{'x'});
  EXPECT_FALSE(after.attrs.blink);
  EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&after.bg));
}

}  // namespace
}  // namespace kx
