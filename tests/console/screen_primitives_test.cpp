/*
 * Checks text centring, box drawing, the main frame and the mode banners on an in-memory screen of
 * 25 rows by 80 columns. The functions draw through the session's platform and the assertions read
 * the rig's own screen, which is the same object. Single cells are checked for position and
 * colour, whole screens against golden files, where an empty result means a match. Rows and
 * columns count from 1.
 */
#include "console/screen_primitives.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "console/status_line.h"
#include "platform/os/run_error.h"
#include "support/scenario.h"

namespace kx {
namespace {

using testing::BackgroundAt;
using testing::CompareGolden;
using testing::ForegroundAt;
using testing::SessionRig;
using testing::TextAt;

TEST(CenterText, StartsAtTheRoundedColumnTiesToEven) {
  struct Case {
    std::size_t length;
    int column;
  };
  // The column is 41 - length / 2, with a half rounded to the even neighbour: length 21 gives 30.5
  // and so 30, length 23 gives 29.5 and also 30. Rounding halves up would turn the first into 31.
  // Length 80 starts at 1 and fills the row.
  const Case cases[] = {
      {0, 41},  {1, 40},  {2, 40},  {3, 40},  {21, 30}, {22, 30}, {23, 30},
      {25, 28}, {27, 28}, {55, 14}, {57, 12}, {79, 2},  {80, 1},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    CenterText(rig.s.pf.screen, 7, std::string(c.length, 'x'));
    EXPECT_EQ(CenterColumn(c.length), c.column) << "length " << c.length;
    const std::string row = rig.pf.screen.RowText(7);
    // Columns count from 1 but string positions from 0, hence the minus 1. An empty text draws no
    // x, so the search has to return npos.
    EXPECT_EQ(row.find('x'), c.length ? std::size_t(c.column - 1) : std::string::npos)
        << "length " << c.length;
    EXPECT_EQ(std::count(row.begin(), row.end(), 'x'), static_cast<long>(c.length));
  }
}

TEST(CenterText, LeavesTheCursorAfterTheTextOnTheSameRow) {
  SessionRig rig;
  CenterText(rig.s.pf.screen, 5, "");
  EXPECT_EQ(rig.pf.screen.CursorRow(), 5);
  EXPECT_EQ(rig.pf.screen.CursorColumn(), 41);
  CenterText(rig.s.pf.screen, 9, std::string(22, 'a'));
  EXPECT_EQ(rig.pf.screen.CursorRow(), 9);
  EXPECT_EQ(rig.pf.screen.CursorColumn(), 52);
}

TEST(CenterText, RejectsTooLongTextsAndBadRowsWithError5) {
  SessionRig rig;
  // The limits are 80 characters and rows 1 to 25; by the centring rule 81 characters would start
  // at column 0. The first element is spelled as std::pair because the braces after it give the
  // compiler no type to deduce.
  for (auto [row, length] : {std::pair{1, 81}, {1, 200}, {0, 10}, {26, 10}}) {
    try {
      CenterText(rig.s.pf.screen, row, std::string(length, 'y'));
      ADD_FAILURE() << "row " << row << " length " << length << " was accepted";
    } catch (const RunError& e) {
      EXPECT_EQ(e.Number(), 5);
    }
  }
}

TEST(DrawBox, SmallAndWideBoxesLeaveTheirColoursInForce) {
  struct Case {
    BoxStyle style;
    int width, column, fg, bg;
  };
  for (const Case& c :
       {Case{BoxStyle::Small, 16, 33, 15, 0}, Case{BoxStyle::Wide, 57, 12, 11, 1}}) {
    SessionRig rig;
    DrawBox(rig.s.pf.screen, c.style, 10, 11, 12);
    const TextScreen& sc = rig.pf.screen;
    EXPECT_EQ(TextAt(sc, 10, c.column, c.width), BoxTop(c.width)) << c.width;
    EXPECT_EQ(TextAt(sc, 11, c.column, c.width), BoxMiddle(c.width)) << c.width;
    EXPECT_EQ(TextAt(sc, 12, c.column, c.width), BoxBottom(c.width)) << c.width;
    EXPECT_EQ(ForegroundAt(sc, 11, c.column), c.fg);
    EXPECT_EQ(BackgroundAt(sc, 11, c.column), c.bg);
    EXPECT_EQ(sc.Attribute(), MakeAttribute(c.fg, c.bg)) << c.width;
  }
}

TEST(BoxLines, AreDoubleLinesOfTheGivenWidth) {
  // The width counts both corners or sides, so width 5 holds 3 line characters and width 4 holds 2
  // blanks.
  EXPECT_EQ(BoxTop(5), "\xC9\xCD\xCD\xCD\xBB");
  EXPECT_EQ(BoxMiddle(4), "\xBA  \xBA");
  EXPECT_EQ(BoxBottom(3), "\xC8\xCD\xBC");
}

// A session with the probes answered as on a DOS 6.22 colour machine.
void Probe(SessionRig& rig, std::uint32_t serial) {
  ProbeDosVersion(rig.s.pf.devices, rig.s.machine);
  ProbeVideoAdapter(rig.s.pf.devices, rig.s.machine);
  // Set by hand so that each test picks its own serial, with 0 standing for none. The fixed date
  // below keeps the golden screens independent of the day of the run.
  rig.s.machine.volumeSerial = serial;
  rig.s.startDate = {"January", "5", "1995"};
}

TEST(ShowFrame, DrawsTheStandardScreen) {
  SessionRig rig;
  Probe(rig, 0x1A2B3C4D);
  ShowFrame(ConsoleOf(rig.s));
  EXPECT_EQ(CompareGolden(rig.pf.screen, "console_standard_frame"), "");
}

TEST(ShowFrame, WithoutASerialShowsTheFallbackRow) {
  SessionRig rig;
  Probe(rig, 0);
  ShowFrame(ConsoleOf(rig.s));
  EXPECT_EQ(CompareGolden(rig.pf.screen, "console_frame_no_serial"), "");
}

TEST(ShowFrame, OverwritesRowsOneTo24AndLeavesRow25) {
  SessionRig rig;
  Probe(rig, 0x12345678);
  TextScreen& sc = rig.pf.screen;
  sc.SetColor(12, 5);
  for (int row = 1; row <= 25; ++row) {
    sc.Locate(row, 1);
    sc.Write(std::string(row == 25 ? 79 : 80, '\xB0'));
  }
  ShowFrame(ConsoleOf(rig.s));
  for (int row = 1; row <= 24; ++row) {
    EXPECT_EQ(sc.RowText(row).find('\xB0'), std::string::npos) << "row " << row;
    for (int col = 1; col <= 80; ++col) {
      // The background is checked as well as the character: a blank written without a new colour
      // would pass the search above and still show the 5 of the fill.
      ASSERT_NE(BackgroundAt(sc, row, col), 5) << row << "," << col;
    }
  }
  EXPECT_EQ(TextAt(sc, 25, 1, 79), std::string(79, '\xB0'));
}

TEST(ShowModeBanner, DrawsEachBanner) {
  const std::pair<BannerMode, const char*> cases[] = {
      {BannerMode::Full, "console_banner_1"},
      {BannerMode::Incremental, "console_banner_2"},
      {BannerMode::Restoration, "console_banner_3"},
  };
  for (const auto& [mode, golden] : cases) {
    SessionRig rig;
    ShowModeBanner(rig.s.pf.screen, mode);
    EXPECT_EQ(CompareGolden(rig.pf.screen, golden), "");
  }
}

TEST(ShowModeBanner, OtherModesDrawNothing) {
  for (int mode : {0, 4}) {
    SessionRig rig;
    // A copy, not a reference: it has to keep the state from before the call.
    const TextScreen before = rig.pf.screen;
    ShowModeBanner(rig.s.pf.screen, static_cast<BannerMode>(mode));
    for (int row = 1; row <= 25; ++row) {
      for (int col = 1; col <= 80; ++col) {
        ASSERT_EQ(rig.pf.screen.At(row, col), before.At(row, col)) << mode;
      }
    }
  }
}

}  // namespace
}  // namespace kx
