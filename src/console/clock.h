// The start-up date, the running clock, the date-and-time stamp, the sound
// cues, and the waits that keep the clock running.
#pragma once

#include <string>
#include <string_view>

#include "platform/terminal/platform.h"

namespace kx {

// Month name, day without leading zero and four-digit year, taken once at
// start-up for the clock line.
struct StartDate {
  std::string monthName;
  std::string dayText;
  std::string yearText;
};

// The last reading of the clock taken by ShowClock.
struct ClockReading {
  std::string timeText;  // hh:mm:ss, 24-hour
  std::string suffix;    // " am" or " pm"
};

// The start-up date of the devices' clock as it reads now.
StartDate PrepareStartDate(Devices& devices);
// Writes the time (from row 4, column 67) and the start-up date (row 4,
// column 3) in 14 on 4 and keeps the time shown in `reading`.
void ShowClock(Devices& devices, TextScreen& screen, const StartDate& date, ClockReading& reading);
// The 12-hour form of a reading as the clock shows it: "2:05:09 pm".
std::string TwelveHourText(const ClockReading& reading);
// The clock text for an hh:mm:ss time: hour without leading zero, 12-hour.
ClockReading ReadingFor(const std::string& timeText);

// date + " at " + time, day first when dateFormat (the setting) begins with "DD".
std::string StampNow(Devices& devices, std::string_view dateFormat);
void StampNow(Devices& devices, std::string_view dateFormat, std::string& out);
// The raw forms of the log lines: time + " on " + date (hh:mm:ss, mm-dd-yyyy).
std::string TimeOnDate(Devices& devices);

// The speaker blocks, so each cue shows the screen before its first tone.
void PlayDoneTune(Devices& devices, const TextScreen& screen);
void MissingFileAlarm(Devices& devices, const TextScreen& screen);
void WrongKeyBeep(Devices& devices, const TextScreen& screen);
// A tone of `hertz` for `ticks` PC clock ticks.
void Sound(Devices& devices, const TextScreen& screen, double hertz, double ticks);

// A key wait that redraws the clock on every pass; returns the key's text.
std::string WaitKeyWithClock(Platform& pf, const StartDate& date, ClockReading& reading);
// A key wait that does not redraw the clock.
std::string WaitKeyPlain(Platform& pf);
// A pause of n seconds that a key ends early; true when a key ended it.
bool PauseSeconds(Platform& pf, double seconds);

}  // namespace kx
