// The standard frame with its status row, and the machine probes.
#include "console/status_line.h"

#include <cstdio>
#include <string>

#include "console/clock.h"
#include "console/screen_primitives.h"

namespace kx {

namespace {

// Draws the 80-column frame that other screens write on, and gathers the machine details shown in
// its row 21. The probes fill a MachineInfo and ShowStatusLine reads it back, so they have to run
// before the first frame if that frame is to show their results. ShowFrame adds the credit line
// and title to the bare frame, whereas ShowDriveErrorScreen puts its own title and a message box
// there. Word splitting, serial formatting and adapter lookup are plain conversions without state.
struct AdapterEntry {
  int code;
  const char* text;
};
constexpr AdapterEntry kAdapterNames[] = {
    {0, "Unknown Video Card"}, {1, "MDA Display"},
    {2, "CGA Display"},        {4, "EGA or EGA Display"},
    {5, "EGA Mono Display"},   {7, "VGA Analog Mono Display"},
    {8, "VGA Analog Display"}, {255, "Unknown Video Card Type"},
};

// A frame row: a left edge, a run of fill, and so on, as (character, count).
struct Run {
  char ch;
  int count;
};
// The counts of a full frame row must add up to 80, as in 1 + 24 + 1 + 28 + 1 + 24 + 1.
std::string Row(std::initializer_list<Run> runs) {
  std::string row;
  for (const Run& r : runs) row += Repeat(r.ch, r.count);
  return row;
}

constexpr std::string_view kFrameTitle = "KXVAULT - Version 2.4";

}  // namespace

void ShowDriveErrorScreen(const Console& c, int titleForeground, int messageForeground,
                          std::string_view message) {
  ShowStatusLine(c);
  SetColor(c.pf.screen, titleForeground, kRed);
  CenterText(c.pf.screen, 2, "Drive Error");
  DrawBox(c.pf.screen, BoxStyle::Wide, 10, 11, 12);
  SetColor(c.pf.screen, messageForeground, kBlue);
  // Messages of up to 54 characters stay between the box edges. One of 55 starts in column 14 and
  // overwrites the right edge in column 68.
  CenterText(c.pf.screen, 11, message);
}

void ShowStatusLine(const Console& c) {
  using namespace box;
  SetColor(c.pf.screen, kLightCyan, kRed);
  Locate(c.pf.screen, 1, 1);
  // Header band: a title cell of columns 26 to 55 between two side cells.
  PrintLine(c.pf.screen, Row({{kTopLeft, 1},
                              {kHorizontal, 24},
                              {kTeeDown, 1},
                              {kHorizontal, 28},
                              {kTeeDown, 1},
                              {kHorizontal, 24},
                              {kTopRight, 1}}));
  PrintLine(c.pf.screen, Row({{kVertical, 1},
                              {' ', 24},
                              {kVertical, 1},
                              {' ', 28},
                              {kVertical, 1},
                              {' ', 24},
                              {kVertical, 1}}));
  PrintLine(c.pf.screen, Row({{kVertical, 1},
                              {' ', 24},
                              {kBottomLeft, 1},
                              {kHorizontal, 28},
                              {kBottomRight, 1},
                              {' ', 24},
                              {kVertical, 1}}));
  PrintLine(c.pf.screen, BoxMiddle(80));
  PrintLine(c.pf.screen, Row({{kTeeRight, 1}, {kHorizontal, 78}, {kTeeLeft, 1}}));

  SetColor(c.pf.screen, kLightCyan, kBlue);
  // Rows are placed by line ends alone, counted from row 1, so adding or dropping a line shifts
  // everything below it, while the later texts use fixed rows.
  for (int row = 6; row <= 21; ++row) PrintLine(c.pf.screen, BoxMiddle(80));
  PrintLine(c.pf.screen, Row({{kTeeRight, 1}, {kHorizontal, 78}, {kTeeLeft, 1}}));
  PrintLine(c.pf.screen, BoxMiddle(80));
  Print(c.pf.screen, BoxBottom(80));  // no line end: the screen must not scroll

  // The clock and date go on row 4, so the band must already be drawn. ShowClock leaves its own
  // colours in force, which is why they are set again below.
  ShowClock(c.pf.devices, c.pf.screen, c.startDate, c.clockReading);

  SetColor(c.pf.screen, kLightCyan, kBlue);
  CenterText(c.pf.screen, 20, BoxTop(25));
  CenterText(c.pf.screen, 21, BoxMiddle(25));
  // The upturned tees join the small box to the rule already drawn across row 22.
  CenterText(c.pf.screen, 22, Row({{kTeeUp, 1}, {kHorizontal, 23}, {kTeeUp, 1}}));

  SetColor(c.pf.screen, kYellow, kBlue);
  // A serial of 0 counts as none: the DOS version and serial give way to a notice and the adapter
  // text. The notice fills columns 2 to 27, right up to the small box in column 28.
  if (c.machine.volumeSerial == 0) {
    Locate(c.pf.screen, 21, 2);
    PrintLine(c.pf.screen, "STACKER Drive or pre-DOS 4");
    Locate(c.pf.screen, 21, 55);
    Print(c.pf.screen, c.machine.adapterText + " ");
  } else {
    Locate(c.pf.screen, 21, 6);
    PrintLine(c.pf.screen, "DOS Version " + c.machine.dosVersion);
    Locate(c.pf.screen, 21, 55);
    PrintLine(c.pf.screen, "DOS Serial # " + FormatSerial(c.machine.volumeSerial));
  }
}

void ShowFrame(const Console& c) {
  ShowStatusLine(c);
  ShowCreditLine(c.pf.screen);
  SetColor(c.pf.screen, kYellow, kRed);
  CenterText(c.pf.screen, 2, kFrameTitle);
}

void ProbeDosVersion(Devices& devices, MachineInfo& machine) {
  // Service 30h answers with the major version in AL and the minor in AH.
  const int ax = ((devices.DosMinor() & 0xFF) << 8) | (devices.DosMajor() & 0xFF);
  // For version 6.22 the word is 1606h: the low byte gives 6 and the high byte 16h gives 22.
  const SplitBytes bytes = SplitWord(ax);
  machine.dosVersion = std::to_string(bytes.low) + "." + std::to_string(bytes.high);
}

void ProbeVideoAdapter(Devices& devices, MachineInfo& machine) {
  // The active display's code comes back in BL.
  const int code = devices.DisplayCode() & 0xFF;
  // A code that is not in the table leaves adapterText as it was.
  if (const char* name = AdapterName(code)) machine.adapterText = name;
}

void ProbeVolumeSerial(const Dos& dos, MachineInfo& machine) {
  machine.volumeSerial = dos.VolumeSerial('D');
}

SplitBytes SplitWord(int value) {
  // Masking first keeps the division right for negative values: -1 becomes 65535 and splits into
  // 255 and 255.
  const int word = value & 0xFFFF;  // a negative value taken as value + 65536
  return SplitBytes{word / 256, value & 255};
}

std::string FormatSerial(std::uint32_t serial) {
  // Room for two groups of four digits, the colon and the terminator; 1A2B000Fh becomes
  // "1A2B:000F".
  char text[10];
  std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(serial >> 16),
                static_cast<unsigned>(serial & 0xFFFF));
  return text;
}

const char* AdapterName(int code) {
  for (const AdapterEntry& entry : kAdapterNames) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

}  // namespace kx
