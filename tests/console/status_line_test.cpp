/*
 * Tests the values behind the status line and the row that shows them. The probes take their
 * answers from fake devices or mapped drives and store them in the session's machine record, which
 * ShowStatusLine then reads to draw row 21. A serial of 0 in that record means that none was found
 * and selects the fallback row.
 */
#include "console/status_line.h"

#include <gtest/gtest.h>

#include "support/scenario.h"

namespace kx {
namespace {

using testing::SessionRig;
using testing::TextAt;

TEST(SplitWord, GivesHighAndLowByteOfTheUnsignedValue) {
  struct Case {
    int value, high, low;
  };
  // Negative inputs count by their low 16 bits: -256 is 0xFF00, so 255 and 0, and -32768 is
  // 0x8000, so 128 and 0.
  const Case cases[] = {
      {0, 0, 0},         {0x1606, 0x16, 0x06}, {0x0005, 0, 5},   {255, 0, 255},  {256, 1, 0},
      {65535, 255, 255}, {-1, 255, 255},       {-32768, 128, 0}, {-256, 255, 0},
  };
  for (const Case& c : cases) {
    const SplitBytes b = SplitWord(c.value);
    EXPECT_EQ(b.high, c.high) << c.value;
    EXPECT_EQ(b.low, c.low) << c.value;
  }
}

TEST(FormatSerial, IsEightUpperCaseHexDigitsWithAColon) {
  EXPECT_EQ(FormatSerial(0x1A2B3C4D), "1A2B:3C4D");
  EXPECT_EQ(FormatSerial(0xABCD), "0000:ABCD");
  EXPECT_EQ(FormatSerial(0xFFFFFFFF), "FFFF:FFFF");
  EXPECT_EQ(FormatSerial(1), "0000:0001");
}

TEST(Probes, DosVersionAndAdapterText) {
  struct Case {
    int major, minor, display;
    const char *version, *adapter;
  };
  // The minor version is printed without padding, so 0 gives 5.0. Codes 3, 6, 10 and 12 leave the
  // adapter text empty, unlike 0 and 255, which each have a text of their own.
  const Case cases[] = {
      {6, 22, 8, "6.22", "VGA Analog Display"},
      {5, 0, 7, "5.0", "VGA Analog Mono Display"},
      {3, 30, 0, "3.30", "Unknown Video Card"},
      {7, 10, 255, "7.10", "Unknown Video Card Type"},
      {6, 0, 1, "6.0", "MDA Display"},
      {6, 0, 2, "6.0", "CGA Display"},
      {6, 0, 4, "6.0", "EGA or EGA Display"},
      {6, 0, 5, "6.0", "EGA Mono Display"},
      {6, 0, 3, "6.0", ""},
      {6, 0, 6, "6.0", ""},
      {6, 0, 10, "6.0", ""},
      {6, 0, 12, "6.0", ""},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    rig.dev.dosMajor = c.major;
    rig.dev.dosMinor = c.minor;
    rig.dev.displayCode = c.display;
    ProbeDosVersion(rig.s.pf.devices, rig.s.machine);
    ProbeVideoAdapter(rig.s.pf.devices, rig.s.machine);
    EXPECT_EQ(rig.s.machine.dosVersion, c.version);
    EXPECT_EQ(rig.s.machine.adapterText, c.adapter) << c.display;
  }
}

TEST(ProbeVolumeSerial, ReadsDriveDWhateverDriveIsCurrent) {
  SessionRig rig;
  ProbeVolumeSerial(rig.s.pf.dos, rig.s.machine);
  EXPECT_EQ(rig.s.machine.volumeSerial, 0u);  // no drive D:
  rig.drives.Map('D');
  // The rig's platform was built before D: was mapped, so a new one is made from the current drive
  // roots. C: stays the current drive.
  Platform pf{rig.dev, Dos(rig.drives.Roots(), 'C'), TextScreen{}, {}, ""};
  Session s{pf, {}, {}, 'C', {}, {}, {}, {}, 0};
  ProbeVolumeSerial(s.pf.dos, s.machine);
  EXPECT_EQ(s.machine.volumeSerial, pf.dos.VolumeSerial('D'));
  // Without this the check above would also pass if both sides were 0.
  EXPECT_NE(s.machine.volumeSerial, 0u);
}

TEST(ShowStatusLine, StatusRowForSerialAndFallback) {
  SessionRig rig;
  rig.s.machine = {"6.22", "", 0xABCD};
  ShowStatusLine(ConsoleOf(rig.s));
  const TextScreen& sc = rig.pf.screen;
  EXPECT_EQ(TextAt(sc, 21, 1, 28), "\xBA    DOS Version 6.22      \xBA");
  EXPECT_EQ(TextAt(sc, 21, 52, 29), "\xBA  DOS Serial # 0000:ABCD   \xBA");
  EXPECT_EQ(testing::ForegroundAt(sc, 21, 6), 14);
  EXPECT_EQ(sc.Attribute(), MakeAttribute(14, 1));

  // Without a serial only the adapter text (and its blank) shows, even empty.
  for (const char* adapter : {"VGA Analog Display", ""}) {
    SessionRig fb;
    fb.s.machine = {"6.22", adapter, 0};
    ShowStatusLine(ConsoleOf(fb.s));
    const std::string a = adapter;
    EXPECT_EQ(TextAt(fb.pf.screen, 21, 1, 28), "\xBASTACKER Drive or pre-DOS 4\xBA");
    // The adapter text starts at column 55 and one blank follows it: the 18 characters of the
    // first text fill columns 55 to 72, and the blank is at 73.
    EXPECT_EQ(TextAt(fb.pf.screen, 21, 55, static_cast<int>(a.size()) + 1), a + " ");
    EXPECT_EQ(fb.pf.screen.RowText(21).find("DOS Version"), std::string::npos);
  }
}

}  // namespace
}  // namespace kx
