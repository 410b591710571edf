/*
 * Draws TextScreens with the terminal renderer and checks what a terminal would show for the bytes
 * it returns. Most tests make a TerminalCaps, by hand or from terminfo, give it to a
 * TerminalRenderer, and feed the result of Render to an Emulator whose cells are compared with the
 * screen. The renderer remembers what it last sent and returns just the differences, so updates
 * must reach one emulator in order, and a new emulator needs a full drawing. Finish comes last,
 * because it resets attributes and moves the cursor. Other tests look at the raw bytes, since an
 * emulator hides some differences between terminals, and the last one runs the whole start-up in a
 * child process on a pseudo-terminal.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "platform/os/cp437.h"
#include "platform/os/utf8.h"
#include "platform/terminal/platform.h"
#include "platform/terminal/screen.h"
#include "platform/terminal/terminal_main.h"
#include "platform/terminal/terminal_renderer.h"
#include "terminal_emulator.h"

namespace kx {
namespace {

using testing::Emulator;
using testing::ExpectSame;

// Sets the colour mode alone; the other capabilities keep their TerminalCaps defaults, which the
// tests below count on for UTF-8 output.
TerminalCaps CapsWith(ColorMode mode) {
  TerminalCaps caps;
  caps.color = mode;
  return caps;
}

// Names a mode for SCOPED_TRACE. With no default label, a compiler that checks enum switches can
// point out a mode added later.
const char* ModeName(ColorMode mode) {
  switch (mode) {
    case ColorMode::None:
      return "no attributes";
    case ColorMode::Mono:
      return "monochrome";
    case ColorMode::Ansi8:
      return "8 colours";
    case ColorMode::Ansi16:
      return "16 colours";
    case ColorMode::Palette256:
      return "256 colours";
    case ColorMode::TrueColor:
      return "24-bit colours";
  }
  return "?";
}

// Every code and every attribute somewhere on the screen.
TextScreen Busy() {
  TextScreen s;
  // 2048 writes go round the 2000 cells once and then over the first 48 again: i = 2000 lands on
  // cell 0 with code 208, foreground 29 and background 2.
  for (int i = 0; i < 256 * 8; ++i) {
    const int cell = i % (25 * 80);
    s.Locate(cell / 80 + 1, cell % 80 + 1);
    // The divisors 7 and 3 keep the colours out of step with the codes, so neighbouring cells
    // differ in varied ways. Foregrounds 16 to 31 are the blinking forms of 0 to 15.
    s.SetColor((i / 7) % 32, (i / 3) % 8);
    // The count-and-character constructor is needed for code 0, which would end a C string.
    s.Write(std::string(1, static_cast<char>(i % 256)));
  }
  // The last write ends in row 1, so the drawing has to place the cursor explicitly to match this
  // position.
  s.Locate(7, 33);
  return s;
}

TEST(TerminalRenderer, FullDrawingMatchesTheScreen) {
  for (ColorMode mode :
       {ColorMode::Ansi8, ColorMode::Ansi16, ColorMode::Palette256, ColorMode::TrueColor}) {
    SCOPED_TRACE(ModeName(mode));
    const TextScreen s = Busy();
    TerminalRenderer renderer(CapsWith(mode));
    Emulator term;
    // Leaves text and a red background switched on, so the first Render matches only if it clears
    // the screen and sets its attributes itself.
    term.Feed("garbage left by the shell\r\n\x1b[41mred");
    term.Feed(renderer.Render(s));
    ExpectSame(term, s, mode);
    // The second call compares the screen with what the first one sent, cursor included, and finds
    // no difference.
    EXPECT_EQ(renderer.Render(s), "") << "nothing changed, nothing sent";
  }
}

TEST(TerminalRenderer, SendsOnlyChangedCells) {
  TextScreen s = Busy();
  TerminalRenderer renderer(CapsWith(ColorMode::Ansi16));
  Emulator term;
  term.Feed(renderer.Render(s));

  s.SetColor(30, 2);
  // Five characters from column 78 fill 3,78 to 3,80 and go on at 4,1 and 4,2, so the update has
  // to cover a change that spans two rows.
  s.Locate(3, 78);
  s.Write("\xC9\xCD\xCD\xCD\xBB");  // wraps at column 80
  s.Locate(25, 80);
  s.Write("\xF0");
  s.Locate(12, 40);
  const std::string update = renderer.Render(s);
  // Six cells were written out of 2000. The bound leaves room for cursor moves and attributes
  // around them, but not for a redraw of the whole screen.
  EXPECT_LT(update.size(), 300u);
  term.Feed(update);
  ExpectSame(term, s, ColorMode::Ansi16);

  // After a forgotten terminal (a resize), everything is sent again.
  renderer.Invalidate();
  // A blank emulator can match only if the renderer sends every cell, not just the differences
  // from its last output.
  Emulator fresh;
  fresh.Feed(renderer.Render(s));
  ExpectSame(fresh, s, ColorMode::Ansi16);

  s.Locate(1, 1);
  const std::string move = renderer.Render(s);
  EXPECT_FALSE(move.empty()) << "a cursor move alone is sent";
  // The full redraw went to the other emulator, but this one already showed the same picture, so
  // the cursor move is all it lacks.
  term.Feed(move);
  ExpectSame(term, s, ColorMode::Ansi16);
}

TEST(TerminalRenderer, HostileBytesNeverReachTheTerminal) {
  TextScreen s;
  // On the screen these bytes are code page 437 characters with glyphs of their own. Sent raw they
  // would clear the terminal, set its window title, start a control sequence with the single byte
  // 0x9B and move the cursor.
  s.Write("\x1b[2J\x1b]0;owned\x07\x9b\r\n\x7f");
  TerminalRenderer renderer(CapsWith(ColorMode::TrueColor));
  const std::string out = renderer.Render(s);
  for (unsigned char b : out) {
    // ESC is let through because the renderer's own sequences start with it; the two searches
    // below make sure the ones from the screen text are not among them.
    EXPECT_TRUE(b == 0x1b || b >= 0x20) << "control byte " << int(b);
  }
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  // The second search starts one past the first match, so one clear passes and two fail. With no
  // clear at all, npos + 1 wraps round to 0 and the search finds nothing again.
  EXPECT_EQ(out.find("\x1b[2J", out.find("\x1b[2J") + 1), std::string::npos)
      << "only the renderer's own clear";
  Emulator term;
  term.Feed(out);
  ExpectSame(term, s, ColorMode::TrueColor);
  // Code 27 has to arrive as its picture glyph, which shows that the byte was translated and not
  // merely dropped.
  EXPECT_EQ(term.Cell(1, 1).chars[0], static_cast<std::uint32_t>(Cp437Glyph(27)));
}

TEST(TerminalRenderer, HardToReadPairsGetTheSameSubstituteInEveryColourMode) {
  struct Pair {
    int fg, bg;
    int ansi, vga;  // shown in the ANSI modes, and where the VGA colours are sent
  };
  const Pair pairs[] = {
      {15, 7, 0, 0},    // the viewer's page prompt: bright white on light grey
      {15, 3, 0, 0},    // the restore drive prompt: white on cyan
      {14, 3, 0, 0},    // and yellow on cyan
      {14, 1, 14, 14},  // the body's yellow on blue is kept
      {11, 4, 11, 11},  // and the header's light cyan on red
      {15, 6, 0, 15},   // white on VGA brown reads (5:1), on xterm's yellow not
  };
  for (ColorMode mode :
       {ColorMode::Ansi8, ColorMode::Ansi16, ColorMode::Palette256, ColorMode::TrueColor}) {
    const bool ansi = mode == ColorMode::Ansi8 || mode == ColorMode::Ansi16;
    for (const Pair& p : pairs) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ", " + std::to_string(p.fg) + " on " +
                   std::to_string(p.bg));
      TextScreen s;
      s.SetColor(p.fg, p.bg);
      s.Write("Press any key");
      TerminalRenderer renderer(CapsWith(mode));
      Emulator term;
      term.Feed(renderer.Render(s));
      const VTermScreenCell cell = term.Cell(1, 1);
      int fg = testing::DosColour(cell.fg, mode);
      // The 8-colour mode sends a bright foreground as the dark colour plus bold, so bold counts
      // as 8: yellow arrives as 6 with bold and is read back as 14.
      if (mode == ColorMode::Ansi8 && cell.attrs.bold) fg += 8;
      EXPECT_EQ(fg, ansi ? p.ansi : p.vga);
      // The substitute replaces the foreground alone; a background changed along with it would
      // fail here.
      EXPECT_EQ(testing::DosColour(cell.bg, mode), p.bg) << "on the background asked for";
    }
  }
}

TEST(TerminalRenderer, MonochromeKeepsEveryPairReadable) {
  struct Case {
    int fg, bg;
    // What Mono is to show. In None the attributes are expected off in all cases, while blank
    // holds in both modes.
    bool bold, reverse, blank;
  };
  const Case cases[] = {
      {14, 1, true, false, false},   // the body: yellow on blue
      {7, 0, false, false, false},   // plain text
      {0, 3, false, true, false},    // the viewer's heading: black on cyan
      {15, 7, true, false, false},   // bright white on light grey
      {8, 7, true, true, false},     // dark grey on light grey
      {1, 1, false, false, true},    // blue on blue: a label blanked
      {23, 0, false, false, false},  // blinking light grey
  };
  for (ColorMode mode : {ColorMode::Mono, ColorMode::None}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ModeName(mode)) + ", " + std::to_string(c.fg) + " on " +
                   std::to_string(c.bg));
      TextScreen s;
      s.SetColor(c.fg, c.bg);
      s.Write("X");
      TerminalRenderer renderer(CapsWith(mode));
      const std::string out = renderer.Render(s);
      for (int p : testing::SgrParameters(out)) {
        EXPECT_FALSE(testing::IsColourParameter(p)) << "colour parameter " << p;
      }
      if (mode == ColorMode::None) {
        // Without attributes not even a reset may be sent, so the list of SGR parameters has to be
        // empty.
        EXPECT_TRUE(testing::SgrParameters(out).empty());
      }
      Emulator term;
      term.Feed(out);
      const VTermScreenCell cell = term.Cell(1, 1);
      // Text in its own background colour is invisible on a colour screen. Without colours it
      // would appear, so it is expected as a space.
      EXPECT_EQ(term.Glyph(1, 1), c.blank ? U' ' : U'X');
      const bool attributes = mode == ColorMode::Mono;
      EXPECT_EQ(static_cast<bool>(cell.attrs.bold), attributes && c.bold);
      EXPECT_EQ(static_cast<bool>(cell.attrs.reverse), attributes && c.reverse);
      // Blinking is carried by the foreground number: 23 is light grey, 7, plus 16.
      EXPECT_EQ(static_cast<bool>(cell.attrs.blink), attributes && c.fg >= 16);
    }
  }
}

// Caps for a terminal whose character set is not UTF-8: xterm's line-drawing
// set, or none.
TerminalCaps NarrowCaps(bool lineDrawing) {
  TerminalCaps caps;
  caps.utf8 = false;
  if (lineDrawing) {
    // Laid out as terminfo's acsc string: pairs of a VT100 line-drawing name and the byte to send
    // for it. Here each name is sent as itself, as on xterm.
    caps.lineDrawingPairs = "``aaffggiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~";
    // ESC ( 0 selects the line-drawing characters and ESC ( B goes back to ASCII. While the first
    // is in force, lower-case letters show as lines, so each run has to be closed.
    caps.enterLineDrawing = "\x1b(0";
    caps.exitLineDrawing = "\x1b(B";
  }
  return caps;
}

TEST(TerminalRenderer, WithoutUtf8GlyphsAreAsciiOrLineDrawing) {
  struct Case {
    unsigned char code;
    char32_t lineDrawing;  // as the terminal shows it with its line-drawing set
    char32_t ascii;        // without one
  };
  const Case cases[] = {
      {0xC9, U'\u250C', '+'}, {0xCD, U'\u2500', '='}, {0xBA, U'\u2502', '|'},
      {0xC4, U'\u2500', '-'}, {0xCE, U'\u253C', '+'}, {0xB1, U'\u2592', '#'},
      {0xF8, U'\u00B0', '?'}, {0xF0, '=', '='},       {0x82, 'e', 'e'},
      {0x01, '?', '?'},       {'q', 'q', 'q'},        {0x00, ' ', ' '},
  };
  for (bool lineDrawing : {true, false}) {
    SCOPED_TRACE(lineDrawing ? "line-drawing set" : "ASCII only");
    TextScreen s;
    for (const Case& c : cases) {
      s.Write(std::string(1, static_cast<char>(c.code)));
      // Makes the renderer enter and leave the line-drawing set again and again along the row. It
      // also puts case i in column 2 * i + 1, so q, at index 10, is read from column 21.
      s.Write("\xCD");  // a line-drawing glyph between the cases
    }
    s.Locate(5, 5);
    TerminalRenderer renderer(NarrowCaps(lineDrawing));
    const std::string out = renderer.Render(s);
    for (unsigned char b : out) ASSERT_LT(b, 0x80) << "a byte outside ASCII";
    Emulator term;
    // The q after Finish stands for what a shell prints next. Were the line-drawing set still
    // selected, it would show as a horizontal line.
    term.Feed(out + renderer.Finish(s) + "q");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      EXPECT_EQ(term.Glyph(1, static_cast<int>(2 * i + 1)), lineDrawing ? c.lineDrawing : c.ascii)
          << "code " << int(c.code);
    }
    EXPECT_EQ(term.Glyph(2, 1), U'q') << "text after the run is in the ordinary set";
  }
}

TEST(TerminalRenderer, SmallTerminalShowsANoticeUntilItIsLargeEnough) {
  const TextScreen s = Busy();
  struct Size {
    int rows, cols;
    const char* notice;
  };
  // Each of the first three falls short in its own way: both sizes, one column, and rows. 23 rows
  // are too few although 24 are accepted further down. In 30 columns the first row ends after
  // 80x25, at 22 characters, because the next word would take it to 32.
  const Size sizes[] = {
      {20, 60, "KXVAULT needs an 80x25 terminal; this one is 60x20"},
      {25, 79, "KXVAULT needs an 80x25 terminal; this one is 79x25"},
      {23, 80, "KXVAULT needs an 80x25 terminal; this one is 80x23"},
      {10, 30, "KXVAULT needs an 80x25"},  // the notice broken between words
  };
  for (const Size& size : sizes) {
    SCOPED_TRACE(size.notice);
    TerminalRenderer renderer(CapsWith(ColorMode::Ansi16), size.rows, size.cols);
    Emulator term(size.rows, size.cols);
    term.Feed(renderer.Render(s));
    std::string row1;
    for (int c = 1; c <= size.cols; ++c) AppendUtf8(row1, term.Glyph(1, c));
    // Cuts the blanks that pad the row. On an entirely blank row the search gives npos, npos + 1
    // is 0, and the whole string is erased.
    row1.erase(row1.find_last_not_of(' ') + 1);
    EXPECT_EQ(row1, size.notice);
    EXPECT_EQ(renderer.Render(s), "") << "the notice is sent once";
  }

  // Grown to 80x24 the screen is drawn, all but row 25; at 80x25 all of it.
  TerminalRenderer renderer(CapsWith(ColorMode::Ansi16), 20, 60);
  (void)renderer.Render(s);
  // The emulator made next is blank, so the renderer has to forget the notice and send the screen
  // in full after a change of size.
  renderer.Resize(24, 80);
  Emulator term24(24, 80);
  term24.Feed(renderer.Render(s));
  // The last two arguments limit the comparison to the 24 rows that this terminal has.
  ExpectSame(term24, s, ColorMode::Ansi16, 24, 80);
  renderer.Resize(25, 80);
  Emulator term25;
  term25.Feed(renderer.Render(s));
  ExpectSame(term25, s, ColorMode::Ansi16);
}

TEST(TerminalRenderer, FinishResetsColoursAndPutsTheCursorBelowTheScreen) {
  TextScreen s;
  // 28 is light red, 12, plus 16 for blinking. Both the blinking and the red background have to be
  // gone from the text printed after Finish.
  s.SetColor(28, 4);
  s.Locate(24, 5);
  s.Write("bye");
  s.Locate(5, 10);  // where a signal may have caught the program
  TerminalRenderer renderer(CapsWith(ColorMode::Ansi16));
  Emulator term;
  term.Feed(renderer.Render(s) + renderer.Finish(s));
  term.Feed("x");
  // Row 25 follows from the last row with text, 24, and not from the cursor, which was left in row
  // 5.
  const VTermScreenCell after = term.Cell(25, 1);
  EXPECT_EQ(after.chars[0], std::uint32_t{'x'}) << "on the row below the last one used";
  EXPECT_FALSE(after.attrs.blink);
  EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&after.bg));
  // The line is still in row 24, so Finish did not scroll when there was a free row below the
  // text.
  EXPECT_EQ(term.Glyph(24, 5), U'b');

  // A screen that uses row 25 scrolls by one line on an 80x25 terminal; a
  // taller terminal has room below it.
  s.Locate(25, 1);
  s.Write("last");
  for (int rows : {25, 30}) {
    SCOPED_TRACE(rows);
    TerminalRenderer tall(CapsWith(ColorMode::Ansi16), rows, 80);
    Emulator tallTerm(rows, 80);
    tallTerm.Feed(tall.Render(s) + tall.Finish(s) + "x");
    // With 25 rows the screen moves up by one, leaving the text in row 24 and the x in row 25.
    // With 30 rows nothing moves: the text stays in row 25 and the x goes to row 26.
    const int below = rows == 25 ? 25 : 26;
    EXPECT_EQ(tallTerm.Glyph(below, 1), U'x');
    EXPECT_EQ(tallTerm.Glyph(below - 1, 1), U'l');
  }

  // On a terminal too small for the screen the cursor ends below the notice.
  TerminalRenderer small(CapsWith(ColorMode::Ansi16), 10, 40);
  Emulator smallTerm(10, 40);
  smallTerm.Feed(small.Render(s) + small.Finish(s));
  // Cursor() counts from 0. At 40 columns the notice breaks before "one", since the first line
  // would grow from 37 to 41 characters, so it fills rows 0 and 1 and the cursor belongs in row 2.
  EXPECT_EQ(smallTerm.Cursor().row, 2);
  EXPECT_EQ(smallTerm.Cursor().col, 0);
}

TEST(TerminalRenderer, AsciiTextKeepsAsciiAndGivesEveryOtherCharacterItsStandIn) {
  // Each character of the input gives one of output, and a newline passes unchanged. A byte that
  // is not UTF-8 costs a single question mark, after which reading goes on with the next byte: the
  // dot behind 0xFF survives.
  const struct {
    std::string utf8, ascii;
  } cases[] = {
      {"kxvault: /B ended\n", "kxvault: /B ended\n"},
      {"\u2554\u2550\u2557 caf\u00E9 \u2261 \u2502", "+=+ cafe = |"},
      {"\u263A \u25D9", "? ?"},  // glyph pictures of control codes
      {"\u4E2D \xFF.", "? ?."},  // outside code page 437; not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(AsciiText(c.utf8), c.ascii) << c.utf8;
}

// ---- the terminal types, from their real terminfo entries ----

// A small screen with what tells the terminal types apart: a double-line box
// in light cyan on red, bright white on light grey, ornaments and a letter
// outside ASCII, and blinking text.
TextScreen SampleScreen() {
  TextScreen s;
  s.SetColor(11, 4);
  s.Write("\xC9\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBB");
  s.Locate(2, 1);
  s.Write("\xBA");
  s.SetColor(15, 7);
  // These eight characters fill columns 2 to 9, between the box sides in columns 1 and 10. The
  // tests below rely on K in column 3, code 0x82 in column 5 and code 0xF0 in column 6.
  s.Write(" KX\x82\xF0\x01  ");
  s.SetColor(11, 4);
  s.Write("\xBA");
  s.Locate(3, 1);
  s.Write("\xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC");
  s.Locate(4, 1);
  s.SetColor(30, 1);
  s.Write("blink");
  // Keeps the cursor inside the 4 by 10 area that the comparisons cover.
  s.Locate(4, 10);
  return s;
}

TEST(TerminalCaps, EachTerminalTypeGetsWhatItCanShow) {
  struct Case {
    const char* term;
    bool noColor, trueColor, utf8;
    bool addressable;
    ColorMode mode;
    char32_t corner;  // how the box's top-left corner shows
    bool optional;    // the entry comes from ncurses-term, which may be missing
  };
  // The colour rows show which setting wins. NO_COLOR gives Mono even along with true colour, and
  // true colour lifts xterm-256color but leaves vt100, which has no colours, in Mono. Types that
  // cannot place the cursor are not drawn, so their corner is 0.
  const Case cases[] = {
      {"xterm-256color", false, false, true, true, ColorMode::Palette256, U'\u2554', false},
      {"xterm-256color", false, true, true, true, ColorMode::TrueColor, U'\u2554', false},
      {"xterm-16color", false, false, true, true, ColorMode::Ansi16, U'\u2554', true},
      {"rxvt-unicode", false, false, true, true, ColorMode::Ansi16, U'\u2554', false},
      {"xterm", false, false, true, true, ColorMode::Ansi8, U'\u2554', false},
      {"linux", false, false, true, true, ColorMode::Ansi8, U'\u2554', false},
      {"vt100", false, false, true, true, ColorMode::Mono, U'\u2554', false},
      {"vt100", false, true, true, true, ColorMode::Mono, U'\u2554', false},
      {"xterm-256color", true, true, true, true, ColorMode::Mono, U'\u2554', false},
      {"xterm-256color", false, false, false, true, ColorMode::Palette256, U'\u250C', false},
      {"xterm-256color", true, false, false, true, ColorMode::Mono, U'\u250C', false},
      {"vt100", false, false, false, true, ColorMode::Mono, U'\u250C', false},
      {"linux", false, false, false, true, ColorMode::Ansi8, U'\u250C', false},
      {"dumb", false, false, true, false, ColorMode::None, 0, false},
      {"no-such-terminal", false, false, true, false, ColorMode::None, 0, false},
      {"", false, false, true, false, ColorMode::None, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TERM=") + c.term + (c.noColor ? " NO_COLOR" : "") +
                 (c.trueColor ? " COLORTERM=truecolor" : "") + (c.utf8 ? "" : " LANG=C"));
    const TerminalCaps caps = ReadTerminalCaps({c.term, c.noColor, c.trueColor, c.utf8});
    // Without its terminfo entry the type would be described by other means, and the expected
    // values would not apply.
    if (c.optional && !caps.known) continue;
    EXPECT_EQ(caps.addressable, c.addressable);
    if (!c.addressable) continue;
    EXPECT_EQ(caps.color, c.mode);

    const TextScreen s = SampleScreen();
    TerminalRenderer renderer(caps);
    // Kept apart from the output of Finish, which changes the cursor and attributes: the emulator
    // sees the drawing alone, while the byte checks cover both.
    const std::string drawn = renderer.Render(s);
    const std::string out = drawn + renderer.Finish(s);
    if (!c.utf8) {
      for (unsigned char b : out) ASSERT_LT(b, 0x80) << "a byte outside ASCII";
    }
    if (c.mode == ColorMode::Mono) {
      for (int p : testing::SgrParameters(out)) {
        EXPECT_FALSE(testing::IsColourParameter(p)) << "colour parameter " << p;
      }
    }
    Emulator term;
    term.Feed(drawn);
    EXPECT_EQ(term.Glyph(1, 1), c.corner);
    EXPECT_EQ(term.Glyph(2, 3), U'K');
    EXPECT_EQ(term.Glyph(2, 5), c.utf8 ? U'\u00E9' : U'e');
    EXPECT_EQ(term.Glyph(2, 6), c.utf8 ? U'\u2261' : U'=');
    EXPECT_EQ(term.Glyph(2, 10), c.utf8 ? U'\u2551' : U'\u2502');
    EXPECT_TRUE(term.Cell(4, 1).attrs.blink);
    // Full comparison needs the glyphs and colours of the screen itself. It is left out for
    // line-drawing output, which replaces glyphs, and for Mono, which has no colours to compare.
    if (c.utf8 && c.mode != ColorMode::Mono) testing::ExpectSame(term, s, c.mode, 4, 10);
    if (c.mode == ColorMode::Mono) {
      EXPECT_TRUE(term.Cell(2, 3).attrs.bold) << "bright as bold";
    }
  }
}

TEST(TerminalCaps, AnUnknownTypeOfACommonFamilyGetsItsBuiltInDescription) {
  struct Case {
    const char* term;
    const char* builtIn;  // empty: the plain path
    ColorMode mode;
  };
  // A family name counts when a separator ends it: foot-extra belongs to foot, footnote does not.
  // The ending -256color is enough by itself, and vt52 is kept out of the vt family.
  const Case cases[] = {
      {"xterm-kitty", "xterm-256color", ColorMode::Palette256},
      {"foot-extra", "xterm-256color", ColorMode::Palette256},
      {"WezTerm", "xterm-256color", ColorMode::Palette256},
      {"nosuch-256color", "xterm-256color", ColorMode::Palette256},
      {"screen.nosuch", "screen", ColorMode::Ansi8},
      {"tmux-nosuch", "screen", ColorMode::Ansi8},
      {"rxvt-nosuch", "rxvt", ColorMode::Ansi16},
      {"vt420-nosuch", "vt100", ColorMode::Mono},
      {"vt52-nosuch", "", ColorMode::None},  // the VT52 places the cursor otherwise
      {"footnote", "", ColorMode::None},
      {"no-such-terminal", "", ColorMode::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    const TerminalEnvironment env{c.term, false, false, true};
    const TerminalCaps caps = ReadTerminalCaps(env);
    if (caps.known) continue;  // this machine's terminfo has the type after all
    EXPECT_EQ(caps.builtIn, c.builtIn);
    EXPECT_EQ(caps.addressable, *c.builtIn != '\0');
    EXPECT_EQ(caps.color, c.mode);
    // The note goes with the built-in description: there is one when a description was used, and
    // none on the plain path.
    EXPECT_EQ(BuiltInNote(env, caps).empty(), *c.builtIn == '\0');
    if (!caps.addressable) continue;
    // Drawn as the family draws: in UTF-8, and with its line-drawing set.
    const TextScreen s = SampleScreen();
    for (bool utf8 : {true, false}) {
      // Works on a copy so that both character sets are tried with the same description, although
      // the environment above asked for UTF-8.
      TerminalCaps shown = caps;
      shown.utf8 = utf8;
      TerminalRenderer renderer(shown);
      Emulator term;
      term.Feed(renderer.Render(s));
      // The single corner shows that the built-in description brings its line-drawing set along;
      // without one the corner would be a plus sign.
      EXPECT_EQ(term.Glyph(1, 1), utf8 ? U'\u2554' : U'\u250C');
      EXPECT_EQ(term.Glyph(2, 3), U'K');
      if (utf8 && c.mode != ColorMode::Mono) testing::ExpectSame(term, s, c.mode, 4, 10);
    }
  }
  // The name still matches the xterm family, but the note is itself printed on a terminal, so the
  // escape byte has to appear as the four characters \x1b.
  const TerminalEnvironment hostile{"xterm-\x1b[2J", false, false, true};
  EXPECT_EQ(BuiltInNote(hostile, ReadTerminalCaps(hostile)),
            "kxvault: TERM=xterm-\\x1b[2J is not in terminfo; drawn as xterm-256color, built in");
}

// Whether the bytes write a glyph into the last cell of a terminal with
// automatic margins and no delayed wrap while its margins are on, which
// scrolls such a terminal. Follows cursor addressing, clearing, the margins
// mode and the cursor's moves after each glyph.
bool ScrollsAtLastCell(const std::string& bytes, int rows, int cols) {
  // Counted from 1, as cursor addressing does. Each call starts at the top left with the margins
  // on.
  int row = 1, col = 1;
  bool margins = true;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // Finds the final byte, 0x40 to 0x7E, that ends a control sequence. For ESC [ 25;80H the
      // parameters are 25;80 and the final byte is H. If the bytes stop first, final is 0 and the
      // loop ends.
      std::size_t end = i + 2;
      while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7E)) ++end;
      const std::string params = bytes.substr(i + 2, end - i - 2);
      const char final = end < bytes.size() ? bytes[end] : 0;
      if (final == 'H') {
        // atoi stops at the semicolon and gives 0 for an empty parameter, which is raised to 1, so
        // a bare ESC [ H goes to 1,1.
        row = std::max(1, std::atoi(params.c_str()));
        const std::size_t semicolon = params.find(';');
        col = semicolon == std::string::npos ? 1 : std::max(1, std::atoi(&params[semicolon + 1]));
      }
      if (params == "?7" && (final == 'l' || final == 'h')) margins = final == 'h';
      i = end + 1;
    } else if (b == 0x1b) {
      // Choosing a character set takes three bytes, as in ESC ( B; other escapes are taken as two.
      // Counting the B as a glyph would put the column off by one.
      i += i + 1 < bytes.size() && (bytes[i + 1] == '(' || bytes[i + 1] == ')') ? 3 : 2;
    } else if (b < 0x20) {
      if (b == '\f') row = col = 1;
      if (b == '\r') col = 1;
      if (b == '\n') ++row;
      ++i;
    } else {
      // Tested before the cursor moves, because it is the glyph about to be written that would
      // scroll the terminal.
      if (row == rows && col == cols && margins) return true;
      // Without a delayed wrap, a glyph in the last column moves the cursor to the next row at
      // once. With the margins off the cursor stays in that column.
      if (col < cols) {
        ++col;
      } else if (margins) {
        col = 1;
        ++row;
      }
      // Steps over a whole UTF-8 sequence by its first byte, so one glyph moves the cursor once:
      // 0xE2, which starts the box lines, is followed by two more bytes.
      i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    }
  }
  return false;
}

TEST(TerminalRenderer, TheLastCellNeverScrollsATerminalWithoutTheDelayedWrap) {
  TerminalCaps xterm;
  xterm.color = ColorMode::Ansi8;
  // Without care, a full drawing writes the last cell with the margins on.
  TerminalCaps careless = xterm;
  careless.lastCellScrolls = false;
  // Proves that the check can fail: if it missed this write, its answers for the careful drawings
  // below would mean nothing.
  ASSERT_TRUE(ScrollsAtLastCell(TerminalRenderer(careless).Render(Busy()), 25, 80));

  TerminalCaps marginsMode = xterm;
  marginsMode.lastCellScrolls = true;
  marginsMode.autoMarginsOff = "\x1b[?7l";
  marginsMode.autoMarginsOn = "\x1b[?7h";
  // Insert mode is another way to fill the corner: a glyph written in column 79 is pushed into
  // column 80 when the one before it is inserted.
  TerminalCaps insertMode = xterm;
  insertMode.lastCellScrolls = true;
  insertMode.enterInsert = "\x1b[4h";
  insertMode.exitInsert = "\x1b[4l";
  struct Case {
    const char* name;
    TerminalCaps caps;
    bool drawn;  // false: the terminal has no way, and the cell is left
  };
  std::vector<Case> cases = {{"rmam and smam", marginsMode, true},
                             {"smir and rmir", insertMode, true}};
  for (const char* term : {"ansi", "cons25", "sun", "pcansi"}) {
    const TerminalCaps caps = ReadTerminalCaps({term, false, false, true});
    if (!caps.known) continue;
    EXPECT_TRUE(caps.lastCellScrolls) << term;
    // Compared through string_view because == on two char pointers would compare addresses. Of
    // these types pcansi is the one expected to leave the cell empty.
    cases.push_back({term, caps, std::string_view(term) != "pcansi"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextScreen s = Busy();
    TerminalRenderer renderer(c.caps);
    // The mode has to match because it can change glyphs as well as colours: Mono shows text in
    // its own background colour as blanks.
    TerminalCaps xtermAlike = xterm;  // in the same colour mode
    xtermAlike.color = c.caps.color;
    TerminalRenderer reference(xtermAlike);
    Emulator term;
    Emulator onXterm;
    for (int pass = 0; pass < 3; ++pass) {
      // A full drawing, then the last cell alone changed, then the one before.
      if (pass > 0) {
        s.SetColor(14, pass);
        // 81 - pass is column 80 on pass 1 and column 79 on pass 2. The second must change its own
        // cell and leave the corner as it was.
        s.Locate(25, 81 - pass);
        s.Write(pass == 1 ? "\xBC" : "x");
        s.Locate(3, 3);
      }
      const std::string out = renderer.Render(s);
      // Looks at the bytes because libvterm delays the wrap as xterm does, so the emulator would
      // not scroll and the mistake would go unseen.
      EXPECT_FALSE(ScrollsAtLastCell(out, 25, 80)) << "pass " << pass;
      term.Feed(out);
      onXterm.Feed(reference.Render(s));
      for (int r = 1; r <= 25; ++r) {
        for (int col = 1; col <= 80; ++col) {
          if (!c.drawn && r == 25 && col == 80) continue;
          ASSERT_EQ(term.Glyph(r, col), onXterm.Glyph(r, col)) << r << "," << col;
        }
      }
      if (c.caps.color == ColorMode::Ansi8 && c.drawn) ExpectSame(term, s, ColorMode::Ansi8);
    }
    if (!c.drawn) {
      EXPECT_EQ(term.Glyph(25, 80), U' ') << "left as the clearing left it";
    }
  }
}

// Sets environment variables for one scope, restoring them after.
class ScopedEnvironment {
 public:
  void Set(const char* name, const char* value) {
    // Saves the value the first time a name is set, so that setting it again does not replace the
    // original with a test's value.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string, since the pointer from getenv may not survive the setenv below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    // Set finds each name already saved, so it adds nothing to the map while the loop walks it. A
    // variable that was not set before is passed as null and removed again.
    for (const auto& [name, value] : saved_) Set(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  // An empty optional means that the variable was not set, which differs from one set to an empty
  // string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(TerminalCaps, TheLocaleDecidesWhetherUtf8IsSent) {
  struct Case {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    bool utf8;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},               // no locale: C, which is ASCII
      {nullptr, nullptr, "C.UTF-8", true},              //
      {"C", nullptr, "C.UTF-8", false},                 // LC_ALL first
      {nullptr, "C", "C.UTF-8", false},                 // LC_CTYPE before LANG
      {"", "", "C.UTF-8", true},                        // empty is not set
      {nullptr, nullptr, "xx_YY.UTF-8", true},          // not installed: its name tells
      {nullptr, "xx_YY.ISO-8859-1", "C.UTF-8", false},  //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("LC_ALL=") + (c.lcAll ? c.lcAll : "-") +
                 " LC_CTYPE=" + (c.lcCtype ? c.lcCtype : "-") + " LANG=" + (c.lang ? c.lang : "-"));
    ScopedEnvironment env;
    // A null removes the variable, so the locale of whoever runs the tests cannot decide the
    // result.
    env.Set("LC_ALL", c.lcAll);
    env.Set("LC_CTYPE", c.lcCtype);
    env.Set("LANG", c.lang);
    EXPECT_EQ(TerminalEnvironmentFromProcess().utf8, c.utf8);
  }
}

TEST(TerminalCaps, ColourSettingsFromTheEnvironment) {
  struct Case {
    const char* noColor;
    const char* colorTerm;
    bool wantNoColor, wantTrueColor;
  };
  // An empty NO_COLOR counts as not set, and COLORTERM asks for 24-bit colours with truecolor or
  // 24bit, not with any other value tried here.
  const Case cases[] = {
      {nullptr, nullptr, false, false}, {"", nullptr, false, false},
      {"1", nullptr, true, false},      {nullptr, "truecolor", false, true},
      {nullptr, "24bit", false, true},  {nullptr, "yes", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("NO_COLOR=") + (c.noColor ? c.noColor : "-") +
                 " COLORTERM=" + (c.colorTerm ? c.colorTerm : "-"));
    ScopedEnvironment env;
    env.Set("NO_COLOR", c.noColor);
    env.Set("COLORTERM", c.colorTerm);
    // True colour is reported even for vt100: this step just reads the settings, and
    // ReadTerminalCaps weighs them against the terminal type.
    env.Set("TERM", "vt100");
    const TerminalEnvironment got = TerminalEnvironmentFromProcess();
    EXPECT_EQ(got.noColor, c.wantNoColor);
    EXPECT_EQ(got.trueColor, c.wantTrueColor);
    EXPECT_EQ(got.term, "vt100");
  }
}

// ---- start-up on a pseudo-terminal: what each terminal type receives ----

struct PtyRun {
  // Both standard output and standard error of the child, since forkpty connects the two to the
  // same terminal.
  std::string out;
  // The exit code, or 128 plus the signal number; it stays -1 if the process could not be started,
  // which fails a test for 0.
  int status = -1;
};

// Runs a program that draws a small screen under RunOnTerminal on a
// pseudo-terminal of the given size, with only the given environment.
PtyRun RunOnPseudoTerminal(const std::map<std::string, std::string>& env, int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return {};
  // The child is a copy of the test program, so it has to leave through _exit: returning would
  // carry on with the tests, and exit would run the handlers and flush the buffers it inherited.
  if (pid == 0) {
    ::clearenv();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("KXVAULT_SOUND", "off", 1);
    char name[] = "kxvault";
    char* argv[] = {name, nullptr};
    ::_exit(RunOnTerminal(1, argv, [](Platform& pf) {
      pf.screen.SetColor(15, 1);
      // One string gives box lines, plain letters and an accented letter, so the output shows how
      // each kind is sent in the chosen character set.
      pf.screen.Write("\xC9\xCD\xBB KORVAX \x82");
      pf.devices.Present(pf.screen);
    }));
  }
  PtyRun run;
  // Bounds the wait, so a child that hangs gives a failed test and not a stalled run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  for (;;) {
    pollfd fd = {master, POLLIN, 0};
    // Waits 100 ms at a time so that the deadline is looked at even when the child is silent.
    // Reading while it runs also matters: a child that fills the terminal's buffer would block.
    if (::poll(&fd, 1, 100) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program has ended
      run.out.append(buf, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(master);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // A child killed at the deadline gives 128 + 9 = 137, so it cannot pass for a clean exit.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return run;
}

TEST(TerminalStartup, EachTerminalTypeReceivesWhatItCanShow) {
  // Drawn uses cursor addressing, PlainText prints the final screen without a single escape
  // sequence, and Notice shows the size message in place of the program's screen.
  enum Expect { Drawn, PlainText, Notice };
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    int rows, cols;
    Expect expect;
    bool colour;  // colour SGR reaches the terminal
    bool utf8;    // bytes outside ASCII reach the terminal
  };
  const Case cases[] = {
      {"xterm-256color",
       {{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
       25,
       80,
       Drawn,
       true,
       true},
      {"dumb", {{"TERM", "dumb"}, {"LANG", "C.UTF-8"}}, 25, 80, PlainText, false, true},
      {"no TERM", {{"LANG", "C.UTF-8"}}, 25, 80, PlainText, false, true},
      {"unknown TERM",
       {{"TERM", "no-such-terminal"}, {"LANG", "C.UTF-8"}},
       25,
       80,
       PlainText,
       false,
       true},
      {"vt100", {{"TERM", "vt100"}, {"LANG", "C.UTF-8"}}, 25, 80, Drawn, false, true},
      {"NO_COLOR",
       {{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}, {"NO_COLOR", "1"}},
       25,
       80,
       Drawn,
       false,
       true},
      {"LANG=C", {{"TERM", "xterm-256color"}, {"LANG", "C"}}, 25, 80, Drawn, true, false},
      {"dumb, LANG=C", {{"TERM", "dumb"}, {"LANG", "C"}}, 25, 80, PlainText, false, false},
      {"no TERM, no locale", {}, 25, 80, PlainText, false, false},
      {"60x20", {{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}}, 20, 60, Notice, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PtyRun run = RunOnPseudoTerminal(c.env, c.rows, c.cols);
    EXPECT_EQ(run.status, 0);
    const bool escapes = run.out.find('\x1b') != std::string::npos;
    const bool colour =
        std::ranges::any_of(testing::SgrParameters(run.out), testing::IsColourParameter);
    // Testing the top bit works whether char is signed or not, which a comparison with 0x80 would
    // not.
    const bool wide = std::ranges::any_of(run.out, [](char b) { return b & 0x80; });
    EXPECT_EQ(escapes, c.expect != PlainText) << "cursor addressing and attributes";
    EXPECT_EQ(colour, c.colour);
    EXPECT_EQ(wide, c.utf8);
    // The notice has 50 characters and fits a row of 60 columns, so it can be sought unbroken in
    // the bytes.
    const bool noticed =
        run.out.find("KXVAULT needs an 80x25 terminal; this one is 60x20") != std::string::npos;
    EXPECT_EQ(noticed, c.expect == Notice);
    EXPECT_EQ(run.out.find("KORVAX") != std::string::npos, c.expect != Notice);
    if (c.expect == PlainText) {
      EXPECT_NE(run.out.find(c.utf8 ? "\u2554\u2550\u2557 KORVAX \u00E9" : "+=+ KORVAX e"),
                std::string::npos)
          << "the final screen as text in the locale's character set";
    }
  }
}

}  // namespace
}  // namespace kx
