// The standard frame with its status row, and the machine probes.
#include "console/status_line.h"

#include <cstdio>
#include <string>

#include "console/clock.h"
#include "console/screen_primitives.h"

namespace kx {

namespace {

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
std::string Row(std::initializer_list<Run> runs) {
  std::string row;
  for (const Run& r : runs) row += Repeat(r.ch, r.count);
  return row;
}

}  // namespace

void ShowDriveErrorScreen(Session& s, int titleForeground, int messageForeground,
                          std::string_view message) {
  ShowStatusLine(s);
  SetColor(s, titleForeground, kRed);
  CenterText(s, 2, "Drive Error");
  DrawBox(s, BoxStyle::Wide, 10, 11, 12);
  SetColor(s, messageForeground, kBlue);
  CenterText(s, 11, message);
}

void ShowStatusLine(Session& s) {
  using namespace box;
  SetColor(s, kLightCyan, kRed);
  Locate(s, 1, 1);
  // Header band: a title cell of columns 26 to 55 between two side cells.
  PrintLine(s, Row({{kTopLeft, 1},
                    {kHorizontal, 24},
                    {kTeeDown, 1},
                    {kHorizontal, 28},
                    {kTeeDown, 1},
                    {kHorizontal, 24},
                    {kTopRight, 1}}));
  PrintLine(s, Row({{kVertical, 1},
                    {' ', 24},
                    {kVertical, 1},
                    {' ', 28},
                    {kVertical, 1},
                    {' ', 24},
                    {kVertical, 1}}));
  PrintLine(s, Row({{kVertical, 1},
                    {' ', 24},
                    {kBottomLeft, 1},
                    {kHorizontal, 28},
                    {kBottomRight, 1},
                    {' ', 24},
                    {kVertical, 1}}));
  PrintLine(s, BoxMiddle(80));
  PrintLine(s, Row({{kTeeRight, 1}, {kHorizontal, 78}, {kTeeLeft, 1}}));

  SetColor(s, kLightCyan, kBlue);
  for (int row = 6; row <= 21; ++row) PrintLine(s, BoxMiddle(80));
  PrintLine(s, Row({{kTeeRight, 1}, {kHorizontal, 78}, {kTeeLeft, 1}}));
  PrintLine(s, BoxMiddle(80));
  Print(s, BoxBottom(80));  // no line end: the screen must not scroll

  ShowClock(s);

  SetColor(s, kLightCyan, kBlue);
  CenterText(s, 20, BoxTop(25));
  CenterText(s, 21, BoxMiddle(25));
  CenterText(s, 22, Row({{kTeeUp, 1}, {kHorizontal, 23}, {kTeeUp, 1}}));

  SetColor(s, kYellow, kBlue);
  if (s.machine.volumeSerial == 0) {
    Locate(s, 21, 2);
    PrintLine(s, "STACKER Drive or pre-DOS 4");
    Locate(s, 21, 55);
    Print(s, s.machine.adapterText + " ");
  } else {
    Locate(s, 21, 6);
    PrintLine(s, "DOS Version " + s.machine.dosVersion);
    Locate(s, 21, 55);
    PrintLine(s, "DOS Serial # " + FormatSerial(s.machine.volumeSerial));
  }
}

void ProbeDosVersion(Session& s) {
  // Service 30h answers with the major version in AL and the minor in AH.
  const int ax = ((s.pf.devices.DosMinor() & 0xFF) << 8) | (s.pf.devices.DosMajor() & 0xFF);
  const SplitBytes bytes = SplitWord(ax);
  s.machine.dosVersion = std::to_string(bytes.low) + "." + std::to_string(bytes.high);
}

void ProbeVideoAdapter(Session& s) {
  // The active display's code comes back in BL.
  const int code = s.pf.devices.DisplayCode() & 0xFF;
  if (const char* name = AdapterName(code)) s.machine.adapterText = name;
}

void ProbeVolumeSerial(Session& s) { s.machine.volumeSerial = s.pf.dos.VolumeSerial('D'); }

SplitBytes SplitWord(int value) {
  const int word = value & 0xFFFF;  // a negative value taken as value + 65536
  return SplitBytes{word / 256, value & 255};
}

std::string FormatSerial(std::uint32_t serial) {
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
