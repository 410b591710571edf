/*
 * Drives the in-memory text screen directly and reads back its cells, rows, cursor, attribute and
 * dumps, with no terminal involved. Cursor, colours, print window and a pending wrap persist from
 * call to call, so the table-driven cases each start on a fresh TextScreen and the order of calls
 * within a case matters. FillRows gives the rows distinct letters, so a test can tell which rows
 * moved and which stayed. Rows and columns count from 1.
 */
#include "platform/terminal/screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/os/run_error.h"
#include "support/fake_devices.h"

namespace kx {
namespace {

using testing::RowText;
using testing::TextAt;

struct Pos {
  int row;
  int col;
};

// Uses EXPECT for both halves, so a wrong row does not hide a wrong column and the caller carries
// on.
void ExpectCursor(const TextScreen& s, Pos p) {
  EXPECT_EQ(s.CursorRow(), p.row);
  EXPECT_EQ(s.CursorColumn(), p.col);
}

// Fills every row with a letter of its own, so scrolling can be traced.
void FillRows(TextScreen& s) {
  for (int r = 1; r <= kScreenRows; ++r) {
    s.Locate(r, 1);
    // Row 1 becomes A, row 24 X and row 25 Y. Exactly 80 characters leave the wrap pending, so
    // filling a row never scrolls; the next Locate cancels the wait.
    s.Write(std::string(kScreenCols, static_cast<char>('A' + r - 1)));
  }
}

// The wrap is deferred: a character in column 80 leaves the cursor there, and the next character
// or line end makes the move. Without that, a full row followed by a line end would skip a row.
TEST(TextScreen, WrappingAndLineEnds) {
  const std::string full(80, '=');
  struct Case {
    const char* name;
    std::function<void(TextScreen&)> act;
    Pos cursor;
  };
  const Case cases[] = {
      {"text ending in column 80 waits there", [&](TextScreen& s) { s.Write(full); }, {1, 80}},
      {"next character wraps",
       [&](TextScreen& s) {
         s.Write(full);
         s.Write("x");
       },
       {2, 2}},
      {"line end after column 80 moves one row",
       [&](TextScreen& s) {
         s.Write(full);
         s.WriteLine();
       },
       {2, 1}},
      {"WriteLine of a full row moves one row", [&](TextScreen& s) { s.WriteLine(full); }, {2, 1}},
      {"two full rows then line end",
       [&](TextScreen& s) {
         // The 81st character wraps to row 2, whose last character waits again at column 80. The
         // line end then uses up that wait and lands on row 3, not row 4.
         s.Write(full + full);
         s.WriteLine();
       },
       {3, 1}},
      {"Locate ends the wait",
       [&](TextScreen& s) {
         s.Write(full);
         // A wait that outlived Locate would wrap the x away from row 5, column 5.
         s.Locate(5, 5);
         s.Write("x");
       },
       {5, 6}},
      {"short text",
       [&](TextScreen& s) {
         s.Locate(3, 10);
         s.Write("abc");
       },
       {3, 13}},
      {"empty WriteLine",
       [&](TextScreen& s) {
         s.Locate(3, 10);
         s.WriteLine();
       },
       {4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextScreen s;
    c.act(s);
    ExpectCursor(s, c.cursor);
  }

  TextScreen s;
  s.Locate(1, 78);
  // A, B and C fill columns 78 to 80, D wraps to row 2 and E follows it.
  s.Write("ABCDE");
  EXPECT_EQ(TextAt(s, 1, 78, 3), "ABC");
  EXPECT_EQ(TextAt(s, 2, 1, 3), "DE ");
}

TEST(TextScreen, DefaultWindowScrollsRowsOneTo24) {
  {
    SCOPED_TRACE("line end on row 24");
    TextScreen s;
    FillRows(s);
    // Set after filling, so the blank row brought in by the scroll can be told from the old cells:
    // yellow 14 on blue 1 gives 1 * 16 + 14 = 0x1E.
    s.SetColor(14, 1);
    s.Locate(24, 1);
    // The z replaces just the first X of row 24; the scroll then carries the row to 23 with its
    // other 79 X's.
    s.WriteLine("z");
    EXPECT_EQ(RowText(s, 1), std::string(80, 'B'));
    EXPECT_EQ(RowText(s, 23), "z" + std::string(79, 'X'));
    EXPECT_EQ(RowText(s, 24), std::string(80, ' '));
    EXPECT_EQ(s.At(24, 1).attr, 0x1E) << "the new row takes the colours in force";
    EXPECT_EQ(RowText(s, 25), std::string(80, 'Y'));
    ExpectCursor(s, {24, 1});
  }
  {
    SCOPED_TRACE("a full row 24 without a line end does not scroll");
    TextScreen s;
    FillRows(s);
    s.Locate(24, 1);
    s.Write(std::string(80, '*'));
    EXPECT_EQ(RowText(s, 1), std::string(80, 'A'));
    ExpectCursor(s, {24, 80});
    s.Write("!");  // the waiting cursor wraps and scrolls
    EXPECT_EQ(RowText(s, 1), std::string(80, 'B'));
    EXPECT_EQ(RowText(s, 23), std::string(80, '*'));
    EXPECT_EQ(TextAt(s, 24, 1, 2), "! ");
  }
  {
    SCOPED_TRACE("row 25 by Locate only; printing there never scrolls the window");
    TextScreen s;
    FillRows(s);
    s.Locate(25, 1);
    // On row 25, outside the window, the line end returns to column 1 of the same row and moves
    // nothing.
    s.WriteLine(std::string(80, '#'));
    EXPECT_EQ(RowText(s, 1), std::string(80, 'A'));
    EXPECT_EQ(RowText(s, 25), std::string(80, '#'));
    ExpectCursor(s, {25, 1});
    for (int i = 0; i < 30; ++i) {
      s.Locate(1, 1);
      s.WriteLine();
    }
    EXPECT_LE(s.CursorRow(), 24);
  }
}

TEST(TextScreen, PrintWindow) {
  TextScreen s;
  FillRows(s);
  // Setting the window also homes the cursor to its top row. A line end on row 23 then drops the B
  // row and lifts C into row 2, while rows 1 and 24 stay put.
  s.SetWindow(2, 23);
  ExpectCursor(s, {2, 1});
  s.Locate(23, 1);
  s.WriteLine("z");
  EXPECT_EQ(RowText(s, 1), std::string(80, 'A'));
  EXPECT_EQ(RowText(s, 2), std::string(80, 'C'));
  EXPECT_EQ(TextAt(s, 22, 1, 2), "zW");
  EXPECT_EQ(RowText(s, 23), std::string(80, ' '));
  EXPECT_EQ(RowText(s, 24), std::string(80, 'X'));

  s.ClearWindow();
  ExpectCursor(s, {2, 1});
  EXPECT_EQ(RowText(s, 1), std::string(80, 'A'));
  for (int r = 2; r <= 23; ++r) EXPECT_EQ(RowText(s, r), std::string(80, ' ')) << r;
  EXPECT_EQ(RowText(s, 24), std::string(80, 'X'));

  s.ResetWindow();
  EXPECT_EQ(s.WindowTop(), 1);
  EXPECT_EQ(s.WindowBottom(), 24);

  s.SetColor(15, 4);
  // Unlike ClearWindow, Clear also blanks row 25, which lies outside the default window.
  s.Clear();
  ExpectCursor(s, {1, 1});
  for (int r = 1; r <= 25; ++r) {
    EXPECT_EQ(RowText(s, r), std::string(80, ' '));
    EXPECT_EQ(s.At(r, 80).attr, 0x4F);
  }
}

TEST(TextScreen, ColourAttributes) {
  struct Case {
    int fg, bg;
    unsigned char attr;
  };
  // The low four bits hold the foreground, bits 4 to 6 the background modulo 8, and bit 7 blink,
  // set by foregrounds from 16 up. So 20 on 1 is 0x80 + 0x10 + 4 = 0x94, and 11 on 15 keeps
  // background 7, giving 0x7B.
  const Case cases[] = {
      {7, 0, 0x07},  {14, 1, 0x1E}, {11, 4, 0x4B},  {15, 7, 0x7F}, {16, 0, 0x80}, {31, 4, 0xCF},
      {20, 1, 0x94}, {15, 8, 0x0F}, {11, 15, 0x7B}, {0, 12, 0x40},  // backgrounds 8..15 keep their
                                                                    // low bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fg) + " on " + std::to_string(c.bg));
    EXPECT_EQ(MakeAttribute(c.fg, c.bg), c.attr);
    TextScreen s;
    s.SetColor(c.fg, c.bg);
    s.Write("x");
    EXPECT_EQ(s.At(1, 1).attr, c.attr);
  }

  TextScreen s;
  s.SetColor(14, 1);
  s.SetForeground(20);
  EXPECT_EQ(s.Attribute(), 0x94) << "foreground alone keeps the background";
  s.SetForeground(3);
  EXPECT_EQ(s.Attribute(), 0x13) << "and drops the blink";
}

TEST(TextScreen, OutOfRangeArgumentsAreError5) {
  const std::pair<const char*, std::function<void(TextScreen&)>> cases[] = {
      {"fg -1", [](TextScreen& s) { s.SetColor(-1, 0); }},
      {"fg 32", [](TextScreen& s) { s.SetColor(32, 0); }},
      {"bg 16", [](TextScreen& s) { s.SetColor(0, 16); }},
      {"bg -1", [](TextScreen& s) { s.SetColor(0, -1); }},
      {"SetForeground 32", [](TextScreen& s) { s.SetForeground(32); }},
      {"row 0", [](TextScreen& s) { s.Locate(0, 1); }},
      {"row 26", [](TextScreen& s) { s.Locate(26, 1); }},
      {"column 0", [](TextScreen& s) { s.Locate(1, 0); }},
      {"column 81", [](TextScreen& s) { s.Locate(1, 81); }},
      {"window 0..5", [](TextScreen& s) { s.SetWindow(0, 5); }},
      {"window 3..26", [](TextScreen& s) { s.SetWindow(3, 26); }},
      {"window upside down", [](TextScreen& s) { s.SetWindow(10, 5); }},
  };
  for (const auto& [name, act] : cases) {
    SCOPED_TRACE(name);
    TextScreen s;
    // Colours and cursor are moved off their defaults first, so a call that resets or half applies
    // its arguments before throwing is noticed.
    s.SetColor(14, 1);
    s.Locate(3, 4);
    try {
      act(s);
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_EQ(e.Number(), 5);
    }
    EXPECT_EQ(s.Attribute(), 0x1E) << "a rejected call changes nothing";
    ExpectCursor(s, {3, 4});
  }
}

TEST(TextScreen, TeletypeObeysControlBytes) {
  TextScreen s;
  // A lone LF also returns to column 1. The tab goes from column 3 to 9, where X is written; the
  // bell takes no cell, and the backspace lets Y overwrite X, leaving the cursor in column 10.
  s.WriteTeletype("ab\r\ncd\nef\tX\a\bY");
  EXPECT_EQ(TextAt(s, 1, 1, 3), "ab ");
  EXPECT_EQ(TextAt(s, 2, 1, 3), "cd ");
  EXPECT_EQ(TextAt(s, 3, 1, 10), "ef      Y ");
  ExpectCursor(s, {3, 10});

  TextScreen t;
  t.WriteTeletype(std::string(80, '-') + "\r\nnext\x1b[2J");
  EXPECT_EQ(TextAt(t, 2, 1, 8), "next\x1b[2J") << "other bytes are glyphs";
  EXPECT_EQ(RowText(t, 1), std::string(80, '-'));

  TextScreen w;
  w.Write("\r\n\t");
  EXPECT_EQ(TextAt(w, 1, 1, 3), "\r\n\t") << "Write interprets nothing";
}

TEST(TextScreen, DumpAndText) {
  TextScreen s;
  s.SetColor(31, 4);
  s.Locate(2, 3);
  s.Write("\xC9\xCD\xF0 \x01");
  s.SetColor(7, 0);
  s.Locate(5, 1);
  s.Write("end   ");
  const std::string dump = ScreenDump(s);

  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = dump.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(dump.substr(start, nl - start));
  }
  // After the loop, start is just past the last LF, so equality means no unterminated tail.
  EXPECT_EQ(start, dump.size()) << "every line ends in LF";
  // 25 rows of glyphs, 25 rows of attributes at two hex digits a cell, and the cursor line. This
  // must be an ASSERT, since the indexes below rely on the count.
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[1], "  \u2554\u2550\u2261 \u263A" + std::string(73, ' '));
  EXPECT_EQ(lines[25 + 1].substr(0, 14), "0707CFCFCFCFCF");
  EXPECT_EQ(lines[25 + 1].size(), 160u);
  EXPECT_EQ(lines[50], "cursor 5 7");

  // Trailing blanks and the empty rows after the last text are dropped, but empty rows before it
  // are kept as bare line ends.
  EXPECT_EQ(ScreenText(s), "\n  \u2554\u2550\u2261 \u263A\n\n\nend\n");
  EXPECT_EQ(ScreenText(TextScreen{}), "");
}

TEST(TextScreen, VersionRisesOnEveryChange) {
  TextScreen s;
  std::uint64_t v = s.Version();
  const std::function<void()> changes[] = {
      [&] { s.Write("a"); }, [&] { s.Locate(2, 2); },    [&] { s.WriteLine(); },
      [&] { s.Clear(); },    [&] { s.SetWindow(2, 3); }, [&] { s.WriteTeletype("\r"); },
  };
  // The changes run in order on one screen. SetWindow leaves the cursor in column 1, so the final
  // CR moves nothing, yet the version must still rise.
  for (const auto& change : changes) {
    change();
    EXPECT_GT(s.Version(), v);
    v = s.Version();
  }
}

}  // namespace
}  // namespace kx
