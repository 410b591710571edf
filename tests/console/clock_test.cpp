/*
 * Checks the time and date texts, the clock line on row 4, the sounds and the waits for a key.
 * Each test sets the fake device's clock or keys, calls one function and reads back the screen,
 * the recorded tones or the seconds waited, so no real time passes. The start date is taken once
 * and handed to the clock display, while the stamps read the date anew at each call. The wait for
 * a key ties these together, as it redraws the clock while it polls.
 */
#include "console/clock.h"

#include <gtest/gtest.h>

#include "support/scenario.h"

namespace kx {
namespace {

using testing::SessionRig;
using testing::TextAt;

TEST(PrepareStartDate, TakesMonthNameDayWithoutZeroAndYear) {
  struct Case {
    int year, month, day;
    const char *monthName, *dayText;
  };
  const Case cases[] = {
      {1995, 1, 1, "January", "1"},     {1999, 12, 31, "December", "31"},
      {2024, 9, 10, "September", "10"}, {2001, 2, 20, "February", "20"},
      {2030, 6, 30, "June", "30"},      {1995, 5, 5, "May", "5"},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    rig.dev.SetNow(c.year, c.month, c.day, 10, 0, 0);
    rig.s.startDate = PrepareStartDate(rig.s.pf.devices);
    EXPECT_EQ(rig.s.startDate.monthName, c.monthName);
    EXPECT_EQ(rig.s.startDate.dayText, c.dayText);
    EXPECT_EQ(rig.s.startDate.yearText, std::to_string(c.year));
  }
}

TEST(ShowClock, WritesTheTwelveHourTimeFromColumn67AndTheStartDate) {
  struct Case {
    int h, m, sec;
    const char* shown;  // from column 67, after which the row is untouched
    const char* suffix;
  };
  // Hour 0 and hour 12 both show as 12, and the suffix changes at noon: 11:59:59 is still am and
  // 12:00:00 is pm. From 13 on, twelve is subtracted, so 13:45:10 shows as 1:45:10.
  const Case cases[] = {
      {0, 7, 9, " 12:07:09 am", " am"},   {0, 59, 59, " 12:59:59 am", " am"},
      {9, 5, 33, " 9:05:33 am", " am"},   {11, 59, 59, " 11:59:59 am", " am"},
      {12, 0, 0, " 12:00:00 pm", " pm"},  {12, 59, 59, " 12:59:59 pm", " pm"},
      {13, 45, 10, " 1:45:10 pm", " pm"}, {23, 59, 59, " 11:59:59 pm", " pm"},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    rig.s.startDate = {"December", "31", "1999"};
    rig.s.settings.dateFormat = "DD-MM-YY";  // the clock ignores it
    rig.dev.SetNow(2024, 3, 7, c.h, c.m, c.sec);
    ShowClock(rig.s.pf.devices, rig.s.pf.screen, rig.s.startDate, rig.s.clockReading);
    const TextScreen& sc = rig.pf.screen;
    const std::string shown = c.shown;
    // One column more than the text is compared, so a stray character directly behind the suffix
    // would fail.
    EXPECT_EQ(TextAt(sc, 4, 67, static_cast<int>(shown.size()) + 1), shown + " ") << c.shown;
    EXPECT_EQ(TextAt(sc, 4, 1, 20), "  December 31, 1999 ");
    EXPECT_EQ(testing::ForegroundAt(sc, 4, 68), 14);
    EXPECT_EQ(testing::BackgroundAt(sc, 4, 68), 4);
    EXPECT_EQ(testing::BackgroundAt(sc, 4, 3), 4);
    EXPECT_EQ(sc.CursorRow(), 5);
    EXPECT_EQ(sc.CursorColumn(), 1);
    // The stored time stays in 24-hour form, so the hours may differ and just minutes and seconds
    // are compared. For " 9:05:33 am" the last eight characters are "05:33 am", and the first five
    // of these equal "09:05:33" from offset 3.
    EXPECT_EQ(rig.s.clockReading.timeText.substr(3), shown.substr(shown.size() - 8, 5));
    EXPECT_EQ(rig.s.clockReading.suffix, c.suffix);
  }
}

TEST(ShowClock, AOneDigitHourAfterATwoDigitHourLeavesNoStaleLetter) {
  SessionRig rig;
  rig.dev.SetNow(2024, 3, 7, 12, 59, 59);
  ShowClock(rig.s.pf.devices, rig.s.pf.screen, rig.s.startDate, rig.s.clockReading);
  EXPECT_EQ(TextAt(rig.pf.screen, 4, 67, 12), " 12:59:59 pm");
  rig.dev.SetNow(2024, 3, 7, 13, 0, 0);
  ShowClock(rig.s.pf.devices, rig.s.pf.screen, rig.s.startDate, rig.s.clockReading);
  // The earlier text filled columns 67 to 78 and the new one ends in column 77. Without a blank
  // written after it, the old "m" would remain in column 78.
  EXPECT_EQ(TextAt(rig.pf.screen, 4, 67, 13), " 1:00:00 pm  ");
}

TEST(TwelveHourText, FormsTheClockText) {
  EXPECT_EQ(TwelveHourText(ReadingFor("14:05:09")), "2:05:09 pm");
  EXPECT_EQ(TwelveHourText(ReadingFor("00:00:00")), "12:00:00 am");
  EXPECT_EQ(ReadingFor("14:05:09").timeText, "14:05:09");
}

// The format is judged by a capital "DD" at its start. Lower case, a single "D" and an empty
// setting all give the month first, so 5 January becomes 01-05-1995 rather than 05-01-1995.
TEST(StampNow, PutsTheDayFirstOnlyForDD) {
  struct Case {
    const char* dateFormat;
    const char* stamp;
  };
  const Case cases[] = {
      {"DD-MM-YY", "05-01-1995 at 14:05:09"}, {"DDanything", "05-01-1995 at 14:05:09"},
      {"MM-DD-YY", "01-05-1995 at 14:05:09"}, {"", "01-05-1995 at 14:05:09"},
      {"dd-mm-yy", "01-05-1995 at 14:05:09"}, {"D", "01-05-1995 at 14:05:09"},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    rig.s.startDate = {"March", "1", "1990"};  // not used: the stamp reads afresh
    rig.dev.SetNow(1995, 1, 5, 14, 5, 9);
    rig.s.settings.dateFormat = c.dateFormat;
    EXPECT_EQ(StampNow(rig.s.pf.devices, rig.s.settings.dateFormat), c.stamp) << c.dateFormat;
    std::string out = "old";
    // The second form stores the stamp in the caller's string and must replace the old content,
    // not add to it.
    StampNow(rig.s.pf.devices, rig.s.settings.dateFormat, out);
    EXPECT_EQ(out, c.stamp);
  }
}

TEST(TimeOnDate, IsTheRawTimeAndDate) {
  SessionRig rig;
  rig.dev.SetNow(1999, 12, 31, 23, 59, 58);
  rig.s.settings.dateFormat = "DD-MM-YY";
  // The month stays in front although the setting asks for the day first, because this text takes
  // no format.
  EXPECT_EQ(TimeOnDate(rig.s.pf.devices), "23:59:58 on 12-31-1999");
}

TEST(PlayDoneTune, PlaysTheTwelveNotesWithSevenEighthsArticulation) {
  SessionRig rig;
  PlayDoneTune(rig.s.pf.devices, rig.s.pf.screen);
  const double hz[] = {262, 294, 330, 349, 392, 440, 494, 262, 523, 659, 784, 523};
  const double len[] = {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.25, 0.25, 0.25, 0.5};
  // Each of the twelve notes is recorded as two entries, a tone and a rest with 0 hertz, so note i
  // is found at 2 * i and its rest right after it.
  ASSERT_EQ(rig.dev.tones.size(), 24u);
  for (int i = 0; i < 12; ++i) {
    const auto& tone = rig.dev.tones[2 * i];
    const auto& rest = rig.dev.tones[2 * i + 1];
    EXPECT_EQ(tone.hertz, hz[i]) << "note " << i + 1;
    EXPECT_NEAR(tone.seconds, len[i] * 7 / 8, 1e-9) << "note " << i + 1;
    EXPECT_EQ(rest.hertz, 0) << "note " << i + 1;
    EXPECT_NEAR(rest.seconds, len[i] / 8, 1e-9) << "note " << i + 1;
  }
  // A note of 0.1 s sounds for 0.0875 s and rests for 0.0125 s, so the lengths still add up to 8 *
  // 0.1 + 3 * 0.25 + 0.5 = 2.05 s.
  EXPECT_NEAR(rig.dev.SecondsWaited(), 2.05, 1e-9);
}

TEST(SoundCues, AlarmAndBeepPlayTheirTicksAndShowTheScreenFirst) {
  struct Case {
    void (*cue)(Devices&, const TextScreen&);
    std::vector<std::pair<double, double>> tones;  // hertz, ticks
  };
  const Case cases[] = {
      {MissingFileAlarm,
       {{3000, 3}, {4000, 2}, {3000, 3}, {4000, 2}, {3000, 3}, {4000, 2}, {3000, 3}, {4000, 2}}},
      {WrongKeyBeep, {{3000, 2}, {2000, 4}}},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    rig.pf.screen.Write("shown");
    c.cue(rig.dev, rig.pf.screen);
    ASSERT_EQ(rig.dev.tones.size(), c.tones.size());
    for (std::size_t i = 0; i < c.tones.size(); ++i) {
      EXPECT_EQ(rig.dev.tones[i].hertz, c.tones[i].first);
      // Lengths are given in ticks of the PC timer, about 18.2 a second, so 3 ticks last about
      // 0.165 s.
      EXPECT_NEAR(rig.dev.tones[i].seconds, c.tones[i].second / 18.2, 1e-9);
    }
    ASSERT_FALSE(rig.dev.presented.empty());
    // Written text reaches the display when the screen is presented, so the cue must do that
    // itself or it would sound over an outdated picture.
    EXPECT_EQ(TextAt(rig.dev.presented.front(), 1, 1, 5), "shown");
  }
}

TEST(WaitKeyWithClock, RedrawsTheClockOnEveryPass) {
  SessionRig rig;
  rig.s.startDate = {"January", "5", "1995"};
  rig.dev.SetNow(1995, 1, 5, 9, 59, 59);
  // Four polls find no key before "k" arrives, which gives the clock several passes to move on
  // from 9:59:59.
  rig.dev.Keys({testing::kNoKey, testing::kNoKey, testing::kNoKey, testing::kNoKey, "k"});
  EXPECT_EQ(WaitKeyWithClock(rig.s.pf, rig.s.startDate, rig.s.clockReading), "k");
  // The screens presented while waiting show the time running.
  ASSERT_GE(rig.dev.presented.size(), 2u);
  EXPECT_EQ(TextAt(rig.dev.presented.front(), 4, 67, 11), " 9:59:59 am");
  EXPECT_NE(TextAt(rig.pf.screen, 4, 67, 12), " 9:59:59 am ");
  EXPECT_GT(rig.dev.SecondsWaited(), 0.0);
}

TEST(PauseSeconds, EndsEarlyAtAKey) {
  SessionRig rig;
  rig.dev.Keys({"x"});
  // The result tells the two endings apart: true when a key cut the pause short, false when the
  // full time ran out.
  EXPECT_TRUE(PauseSeconds(rig.s.pf, 10));
  EXPECT_LT(rig.dev.SecondsWaited(), 10.0);
  SessionRig quiet;
  EXPECT_FALSE(PauseSeconds(quiet.s.pf, 3));
  EXPECT_NEAR(quiet.dev.SecondsWaited(), 3.0, 0.01);
}

}  // namespace
}  // namespace kx
