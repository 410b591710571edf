/*
 * Calls the two closing functions on a session that has no configuration and compares what they
 * leave on the screen with one shared golden. Both leave by throwing RunEnded, so the checks
 * follow the EXPECT_THROW and read the rig's screen, channel and devices.
 */
#include "frame/closing.h"

#include <gtest/gtest.h>

#include "support/scenario.h"

namespace kx {
namespace {

using testing::CompareGolden;
using testing::SessionRig;

struct ClosingRig : SessionRig {
  ClosingRig() {
    s.startDate = {"January", "5", "1995"};
    s.machine = {"6.22", "VGA Analog Display", 0x1A2B3C4D};
  }
};

TEST(EndSession, DrawsTheClosingScreenAndEndsWithoutAConfiguration) {
  ClosingRig rig;
  EXPECT_THROW(EndSession(rig.s), RunEnded);
  EXPECT_EQ(CompareGolden(rig.pf.screen, "frame_closing"), "");
  // The prompt follows from the start of the row after the last about line.
  EXPECT_EQ(rig.pf.screen.CursorRow(), 18);
  EXPECT_EQ(rig.pf.screen.CursorColumn(), 1);
}

TEST(EndSession, ClosesAFileLeftOpenOnTheChannel) {
  ClosingRig rig;
  rig.drives.WriteFile('C', "KXSAVE/X.TXT", "");
  rig.pf.channel.OpenRead(rig.pf.dos, "C:\\KXSAVE\\X.TXT");
  EXPECT_THROW(EndSession(rig.s), RunEnded);
  EXPECT_FALSE(rig.pf.channel.IsOpen());
}

TEST(ShowConfigAborted, ShowsItsBoxForThreeSecondsThenTheClosingScreen) {
  ClosingRig rig;
  // Three seconds from 14:05:06 bring the clock to 14:05:09 before the closing screen is drawn.
  rig.dev.SetNow(1995, 1, 5, 14, 5, 6);  // the closing screen comes 3 s later
  EXPECT_THROW(ShowConfigAborted(rig.s), RunEnded);
  EXPECT_NEAR(rig.dev.SecondsWaited(), 3, 0.01);
  ASSERT_FALSE(rig.dev.presented.empty());
  // The first frame presented holds the box; pf.screen has moved on to the closing screen by now,
  // so it can't be used for these checks.
  const TextScreen& aborted = rig.dev.presented.front();
  EXPECT_EQ(testing::TextAt(aborted, 12, 20, 42), "KXVAULT Configuration aborted as requested");
  EXPECT_EQ(testing::ForegroundAt(aborted, 12, 20), 15);
  EXPECT_EQ(testing::TextAt(aborted, 11, 12, 1), "\xC9");
  EXPECT_EQ(CompareGolden(rig.pf.screen, "frame_closing"), "");
}

TEST(ShowConfigAborted, AKeyShortensTheWait) {
  ClosingRig rig;
  rig.dev.Keys({"x"});
  EXPECT_THROW(ShowConfigAborted(rig.s), RunEnded);
  EXPECT_LT(rig.dev.SecondsWaited(), 3);
}

}  // namespace
}  // namespace kx
