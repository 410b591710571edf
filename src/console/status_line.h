// The standard frame with its status row, and the machine probes behind it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/session.h"

namespace kx {

void ShowStatusLine(Session& s);

// A drive error screen: the frame with its status row, "Drive Error" in the
// header band and a wide box on rows 10 to 12 with the message on row 11.
void ShowDriveErrorScreen(Session& s, int titleForeground, int messageForeground,
                          std::string_view message);

void ProbeDosVersion(Session& s);
void ProbeVideoAdapter(Session& s);
void ProbeVolumeSerial(Session& s);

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
