// The start-up date, the running clock, the date-and-time stamp, the sound
// cues, and the waits that keep the clock running.
#pragma once

#include <string>

#include "console/session.h"

namespace kx {

void PrepareStartDate(Session& s);
// Writes the time (from row 4, column 67) and the start-up date (row 4,
// column 3) in 14 on 4 and updates the session's ClockReading.
void ShowClock(Session& s);
// The 12-hour form of a reading as the clock shows it: "2:05:09 pm".
std::string TwelveHourText(const ClockReading& reading);
// The clock text for an hh:mm:ss time: hour without leading zero, 12-hour.
ClockReading ReadingFor(const std::string& timeText);

// date + " at " + time, day first when dateFormat begins with "DD".
std::string StampNow(Session& s);
void StampNow(Session& s, std::string& out);
// The raw forms of the log lines: time + " on " + date (hh:mm:ss, mm-dd-yyyy).
std::string TimeOnDate(Session& s);

void PlayDoneTune(Session& s);
void MissingFileAlarm(Session& s);
void WrongKeyBeep(Session& s);
// A tone of `hertz` for `ticks` PC clock ticks.
void Sound(Session& s, double hertz, double ticks);

// A key wait that redraws the clock on every pass; returns the key's text.
std::string WaitKeyWithClock(Session& s);
// A key wait that does not redraw the clock.
std::string WaitKeyPlain(Session& s);
// A pause of n seconds that a key ends early; true when a key ended it.
bool PauseSeconds(Session& s, double seconds);

}  // namespace kx
