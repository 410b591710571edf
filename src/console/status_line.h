// The standard frame with its status row, and the machine probes behind it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/clock.h"
#include "platform/terminal/platform.h"

namespace kx {

// Probed once at start-up.
struct MachineInfo {
  std::string dosVersion;   // "6.22"
  std::string adapterText;  // from the display combination code; may be empty
  std::uint32_t volumeSerial = 0;
};

// What the standard frame reads: the platform, the date taken at start-up,
// the last reading of the clock (which the frame's clock renews) and the
// machine as probed. A view of the values the run keeps.
struct Console {
  Platform& pf;
  const StartDate& startDate;
  ClockReading& clockReading;
  const MachineInfo& machine;
};

void ShowStatusLine(const Console& c);
// The status line, the credit line and the title in the header band.
void ShowFrame(const Console& c);

// A drive error screen: the frame with its status row, "Drive Error" in the
// header band and a wide box on rows 10 to 12 with the message on row 11.
void ShowDriveErrorScreen(const Console& c, int titleForeground, int messageForeground,
                          std::string_view message);

void ProbeDosVersion(Devices& devices, MachineInfo& machine);
void ProbeVideoAdapter(Devices& devices, MachineInfo& machine);
void ProbeVolumeSerial(const Dos& dos, MachineInfo& machine);

struct SplitBytes {
  int high = 0;
  int low = 0;
};
// High and low byte of a 16-bit value taken as unsigned.
SplitBytes SplitWord(int value);
// "1A2B:3C4D".
std::string FormatSerial(std::uint32_t serial);
// The AdapterNames text of a display combination code, or nullptr.
const char* AdapterName(int code);

}  // namespace kx
