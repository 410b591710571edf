/*
 * Checks the screens a session ends with. EndSession closes the file channel and draws the closing
 * screen; ShowConfigAborted first shows a box for up to three seconds and then draws the same
 * screen; ShowEnding picks the screen by its Ending value. Whole screens are compared with stored
 * golden frames, where an empty result means they match. Because the closing screen includes a
 * clock, the fake time must agree with the frame.
 */
#include "console/closing.h"

#include <gtest/gtest.h>

#include "support/scenario.h"

namespace kx {
namespace {

using testing::CompareGolden;
using testing::SessionRig;

// The start date and machine details appear in the golden frames, so they are set to constants
// instead of being read from the computer running the test.
struct ClosingRig : SessionRig {
  ClosingRig() {
    s.startDate = {"January", "5", "1995"};
    s.machine = {"6.22", "VGA Analog Display", 0x1A2B3C4D};
  }
};

TEST(EndSession, DrawsTheClosingScreenWithoutAConfiguration) {
  ClosingRig rig;
  EndSession(ConsoleOf(rig.s));
  EXPECT_EQ(CompareGolden(rig.pf.screen, "frame_closing"), "");
  // The prompt follows from the start of the row after the last about line.
  EXPECT_EQ(rig.pf.screen.CursorRow(), 18);
  EXPECT_EQ(rig.pf.screen.CursorColumn(), 1);
}

TEST(EndSession, ClosesAFileLeftOpenOnTheChannel) {
  ClosingRig rig;
  rig.drives.WriteFile('C', "KXSAVE/X.TXT", "");
  rig.pf.channel.OpenRead(rig.pf.dos, "C:\\KXSAVE\\X.TXT");
  EndSession(ConsoleOf(rig.s));
  EXPECT_FALSE(rig.pf.channel.IsOpen());
}

TEST(ShowConfigAborted, ShowsItsBoxForThreeSecondsThenTheClosingScreen) {
  ClosingRig rig;
  rig.dev.SetNow(1995, 1, 5, 14, 5, 6);  // the closing screen comes 3 s later
  ShowConfigAborted(ConsoleOf(rig.s));
  EXPECT_NEAR(rig.dev.SecondsWaited(), 3, 0.01);
  ASSERT_FALSE(rig.dev.presented.empty());
  // The box is looked up among the presented screens, since the closing screen has replaced it in
  // rig.pf.screen by now.
  const TextScreen& aborted = rig.dev.presented.front();
  EXPECT_EQ(testing::TextAt(aborted, 12, 20, 42), "KXVAULT Configuration aborted as requested");
  EXPECT_EQ(testing::ForegroundAt(aborted, 12, 20), 15);
  EXPECT_EQ(testing::TextAt(aborted, 11, 12, 1), "\xC9");
  EXPECT_EQ(CompareGolden(rig.pf.screen, "frame_closing"), "");
}

TEST(ShowConfigAborted, AKeyShortensTheWait) {
  ClosingRig rig;
  rig.dev.Keys({"x"});
  ShowConfigAborted(ConsoleOf(rig.s));
  EXPECT_LT(rig.dev.SecondsWaited(), 3);
}

TEST(ShowEnding, DrawsTheLastScreenEachEndingNames) {
  struct Case {
    Ending ending;
    const char* golden;  // nullptr: the screen stays as it was
    int waited;          // seconds; the closing screen's clock reads 2:05:09 pm
  };
  const Case cases[] = {
      {Ending::Closing, "frame_closing", 0},
      {Ending::ConfigAborted, "frame_closing", 3},
      {Ending::Help, "frame_help", 0},
      {Ending::Quiet, nullptr, 0},
  };
  for (const Case& c : cases) {
    ClosingRig rig;
    // Starting earlier by the expected wait makes the clock reach 14:05:09 when the closing screen
    // is drawn: for the aborted configuration it starts at 14:05:06.
    rig.dev.SetNow(1995, 1, 5, 14, 5, 9 - c.waited);
    rig.s.bbsPath = "C:\\KX";
    rig.pf.screen.Write("left by the command");
    // A copy is needed here, as a reference would follow later changes and the comparison for
    // Quiet could not fail.
    const TextScreen before = rig.pf.screen;
    ShowEnding(ConsoleOf(rig.s), rig.s.bbsPath, c.ending);
    if (c.golden) {
      EXPECT_EQ(CompareGolden(rig.pf.screen, c.golden), "") << c.golden;
    } else {
      for (int row = 1; row <= 25; ++row)
        EXPECT_EQ(rig.pf.screen.RowText(row), before.RowText(row));
    }
    EXPECT_NEAR(rig.dev.SecondsWaited(), c.waited, 0.01);
  }
}

}  // namespace
}  // namespace kx
