/*
 * Checks how keys become input: editing a line on the screen, and waiting for, polling for or
 * pausing on a single key. The keyboard tests build a Rig, queue keys in its fake devices, and
 * call ReadLine, WaitKey, PollKey or Pause on its platform. They then compare the result with the
 * screen cells, the cursor, and the waits, tones and screens that the devices recorded. Input
 * counts as ended once the queue is used up, so a poll that should merely find no key needs a
 * kNoKey entry. The last test checks the fake clock itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/run_error.h"
#include "platform/terminal/platform.h"
#include "support/fake_devices.h"

namespace kx {
namespace {

using testing::ExtendedKey;
using testing::FakeDevices;
using testing::kEnter;
using testing::kEsc;
using testing::kNoKey;
using testing::TextAt;

const std::string kLeft = ExtendedKey(0x4B);
const std::string kRight = ExtendedKey(0x4D);
const std::string kHome = ExtendedKey(0x47);
const std::string kEnd = ExtendedKey(0x4F);
const std::string kDel = ExtendedKey(0x53);
const std::string kBack = "\b";

struct Rig {
  FakeDevices devices;
  // Must stay declared after devices: members are initialised in order of declaration, and this
  // initialiser uses devices.
  Platform pf{devices, Dos({}, 'C'), TextScreen{}, {}, "/"};
};

TEST(ReadLine, Editing) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string line;
  };
  // In "del under the cursor", two lefts after "axb" put the cursor on the x, so Del removes it
  // and leaves "ab".
  const Case cases[] = {
      {"typing", {"a", "b", "c", kEnter}, "abc"},
      {"backspace", {"a", "b", kBack, "c", kEnter}, "ac"},
      {"delete key of a terminal", {"a", "b", "\x7f", kEnter}, "a"},
      {"backspace at the start", {kBack, "x", kEnter}, "x"},
      {"left then insert", {"a", "c", kLeft, "b", kEnter}, "abc"},
      {"home, end", {"b", kHome, "a", kEnd, "c", kEnter}, "abc"},
      {"del under the cursor", {"a", "x", "b", kLeft, kLeft, kDel, kEnter}, "ab"},
      {"del at the end", {"a", kDel, kEnter}, "a"},
      {"right stops at the end", {"a", kRight, kRight, "b", kEnter}, "ab"},
      {"left stops at the start", {"b", kLeft, kLeft, "a", kEnter}, "ab"},
      {"esc clears", {"a", "b", kEsc, "c", kEnter}, "c"},
      {"LF ends", {"a", "\n", "b"}, "a"},
      {"other keys ignored",
       {"a", ExtendedKey(0x48), ExtendedKey(0x3B), "\x01", "b", kEnter},
       "ab"},
      {"polls without a key", {kNoKey, "a", kNoKey, kEnter}, "a"},
      {"code page 437 letters", {"\x82", kEnter}, "\x82"},
      {"empty", {kEnter}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps unread keys out of the next one: "LF ends" leaves its "b" in
    // the queue.
    Rig rig;
    rig.devices.Keys(c.keys);
    rig.pf.screen.Locate(5, 10);
    EXPECT_EQ(ReadLine(rig.pf), c.line);
  }
}

TEST(ReadLine, EchoesInTheColoursInForceAndBlanksWhatItRemoves) {
  Rig rig;
  TextScreen& s = rig.pf.screen;
  s.Locate(16, 30);
  s.SetColor(15, 1);
  s.Write("\\KXBBS");  // a default shown where the answer goes
  s.Locate(16, 30);
  s.SetColor(14, 1);
  int passes = 0;
  rig.devices.Keys({"a", "b", "c", "d", kBack, kBack, kLeft});
  rig.devices.Keys({kEnter});
  EXPECT_EQ(ReadLine(rig.pf, {.eachPass = [&] { ++passes; }}), "ab");
  // The typed "abcd" covers the first four cells of the default, and the two backspaces blank the
  // last two of those. The default's final "BS" was never reached and stays.
  EXPECT_EQ(TextAt(s, 16, 30, 6), "ab  BS") << "typing overwrote the default, erasing blanked it";
  // Background 1 in the high four bits and foreground 14 in the low four: 1 * 16 + 14 = 0x1E.
  EXPECT_EQ(s.At(16, 30).attr, 0x1E);
  EXPECT_EQ(s.CursorRow(), 16);
  // Two letters from column 30 leave the cursor at 32, and the left key moves it to 31; Enter does
  // not move it to the end.
  EXPECT_EQ(s.CursorColumn(), 31);
  // Four letters, two backspaces, one left and Enter make eight polls.
  EXPECT_EQ(passes, 8) << "eachPass before every poll";
  ASSERT_FALSE(rig.devices.presented.empty());
  EXPECT_EQ(TextAt(rig.devices.presented.back(), 16, 30, 2), "ab") << "the echo is presented";
}

// A field of five cells (columns 76 to 80) for a line of at most eight
// characters: the line scrolls sideways to keep the cursor in the field, and
// every key past the limit is refused with the cue.
TEST(ReadLine, ScrollsInItsFieldAndRefusesKeysPastTheLimitAudibly) {
  struct Case {
    const char* name;
    std::string typed;
    std::vector<std::string> then;  // editing keys; Enter follows
    std::string line;
    std::string shown;  // columns 76 to 80
    int cursorColumn;
    int refused;
  };
  // The cursor needs a cell of its own after the last character, so only four characters show at
  // the end of a long line: "abcdefg" scrolls by three to "defg " with the cursor at 80. Three
  // backspaces from "abcdefgh" must also scroll back, from four to one, to show "bcde ".
  const Case cases[] = {
      {"fits", "abc", {}, "abc", "abc  ", 79, 0},
      {"longer than the field: its tail shows", "abcdefg", {}, "abcdefg", "defg ", 80, 0},
      {"keys past the limit", "abcdefghij", {}, "abcdefgh", "efgh ", 80, 2},
      {"home shows the head", "abcdefgh", {kHome}, "abcdefgh", "abcde", 76, 0},
      {"home then right keeps the view", "abcdefgh", {kHome, kRight}, "abcdefgh", "abcde", 77, 0},
      {"a shorter line fills the field again",
       "abcdefgh",
       {kBack, kBack, kBack},
       "abcde",
       "bcde ",
       80,
       0},
      {"esc clears the field", "abcdefgh", {kEsc}, "", "     ", 76, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.devices.Type(c.typed);
    rig.devices.Keys(c.then);
    rig.devices.Keys({kEnter});
    rig.pf.screen.Locate(3, 76);
    int refused = 0;
    EXPECT_EQ(ReadLine(rig.pf, {.maxLength = 8, .full = [&] { ++refused; }}), c.line);
    EXPECT_EQ(TextAt(rig.pf.screen, 3, 76, 5), c.shown);
    EXPECT_EQ(rig.pf.screen.CursorRow(), 3);
    EXPECT_EQ(rig.pf.screen.CursorColumn(), c.cursorColumn);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(TextAt(rig.pf.screen, 4, 1, 5), "     ") << "nothing spills onto the next row";
  }
}

TEST(ReadLine, AFullLineSoundsAToneWithoutACueOfItsOwn) {
  Rig rig;
  rig.devices.Type("abc\r");
  EXPECT_EQ(ReadLine(rig.pf, {.maxLength = 2}), "ab");
  EXPECT_EQ(rig.devices.tones.size(), 1u);
  // A rest is recorded among the tones with 0 hertz, so the count alone would not prove that
  // something sounded.
  EXPECT_GT(rig.devices.tones.at(0).hertz, 0);
}

TEST(Keyboard, EndedInputEndsAWaitButNotAPause) {
  Rig rig;
  rig.devices.Keys({"a"});
  EXPECT_EQ(WaitKey(rig.pf), "a");
  EXPECT_THROW(WaitKey(rig.pf), RunEnded);
  EXPECT_THROW(PollKey(rig.pf), RunEnded);
  rig.devices.Type("x");
  EXPECT_THROW(ReadLine(rig.pf), RunEnded) << "a line cut short by the end of input";

  // The waited seconds add up over the rig's life, so the pause is measured as a difference.
  const double before = rig.devices.SecondsWaited();
  EXPECT_FALSE(Pause(rig.pf, 3));
  EXPECT_DOUBLE_EQ(rig.devices.SecondsWaited() - before, 3.0) << "the pause runs its time out";
}

TEST(Keyboard, PauseEndsAtAKeyAndUsesItUp) {
  Rig rig;
  rig.devices.Keys({"q", "z"});
  EXPECT_TRUE(Pause(rig.pf, 5));
  EXPECT_EQ(rig.devices.KeysLeft(), 1u);
  EXPECT_EQ(WaitKey(rig.pf), "z");

  rig.devices.Keys({kNoKey});
  const double before = rig.devices.SecondsWaited();
  EXPECT_FALSE(Pause(rig.pf, 2.5));
  EXPECT_DOUBLE_EQ(rig.devices.SecondsWaited() - before, 2.5);
}

TEST(Keyboard, PollPresentsAndWaitsAQuarterSecond) {
  Rig rig;
  rig.pf.screen.Write("shown");
  rig.devices.Keys({kNoKey, "k"});
  EXPECT_EQ(PollKey(rig.pf), std::nullopt);
  EXPECT_DOUBLE_EQ(rig.devices.SecondsWaited(), 0.25);
  EXPECT_EQ(PollKey(rig.pf), "k");
  // Both polls present the screen, even the second, which finds a key. The assertion stops the
  // test before an index past the end.
  ASSERT_EQ(rig.devices.presented.size(), 2u);
  EXPECT_EQ(TextAt(rig.devices.presented[0], 1, 1, 5), "shown");
}

TEST(FakeDevices, ClockAdvancesThroughWaitsAndTones) {
  FakeDevices d;
  d.SetNow(1999, 12, 31, 23, 59, 58);
  EXPECT_EQ(d.Now().date, "12-31-1999");
  EXPECT_EQ(d.Now().time, "23:59:58");
  // The tone and the rest together last two seconds, which carries 23:59:58 exactly to midnight
  // and into the new year.
  d.Tone(3000, 1.5);
  d.Rest(0.5);
  EXPECT_EQ(d.Now().date, "01-01-2000");
  EXPECT_EQ(d.Now().time, "00:00:00");
  ASSERT_EQ(d.tones.size(), 2u);
  EXPECT_EQ(d.tones[1].hertz, 0);
}

}  // namespace
}  // namespace kx
