// The start-up date, the running clock, the date-and-time stamp and the
// speaker cues.
#include "console/clock.h"

#include <cmath>
#include <string_view>

#include "console/screen_primitives.h"

namespace kx {

namespace {

constexpr const char* kMonthNames[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};

// The completion tune in the speaker's music macro notation.
constexpr std::string_view kDoneTune = "L20 O2 CDEFGABC L8 O3 C E G O3 L4 C";

// Octave 6 of the macro player, C to B by semitone; lower octaves halve it.
constexpr double kOctaveSix[12] = {4186, 4435, 4699, 4978, 5274, 5588,
                                   5920, 6272, 6645, 7040, 7459, 7902};
// Semitone of each note letter A to G within its octave.
constexpr int kLetterSemitone[7] = {9, 11, 0, 2, 4, 5, 7};

constexpr double kWholeNoteSeconds = 2.0;  // tempo 120 quarter notes a minute

// The number formed by the leading digits of a text (0 when there are none).
int LeadingNumber(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The speaker blocks, so the screen is shown before any tone.
void PresentBeforeSound(Devices& devices, const TextScreen& screen) { devices.Present(screen); }

// One note of the macro player: sounds for seven eighths of its length and
// rests for the last eighth (normal articulation).
void PlayNote(Devices& devices, double hertz, double seconds) {
  devices.Tone(hertz, seconds * 7.0 / 8.0);
  devices.Rest(seconds / 8.0);
}

}  // namespace

StartDate PrepareStartDate(Devices& devices) {
  const std::string date = devices.Now().date;  // mm-dd-yyyy
  const int month = LeadingNumber(date.substr(0, 2));
  StartDate start;
  start.monthName = month >= 1 && month <= 12 ? kMonthNames[month - 1] : "";
  std::string day = date.substr(3, 2);
  if (!day.empty() && day[0] == '0') day = day.substr(1);
  start.dayText = day;
  start.yearText = date.size() >= 4 ? date.substr(date.size() - 4) : date;
  return start;
}

ClockReading ReadingFor(const std::string& timeText) {
  const int hour = LeadingNumber(timeText.substr(0, 2));
  return ClockReading{timeText, hour < 12 ? " am" : " pm"};
}

std::string TwelveHourText(const ClockReading& reading) {
  int hour = LeadingNumber(reading.timeText.substr(0, 2));
  if (hour > 12) hour -= 12;
  if (hour == 0) hour = 12;
  const std::string& t = reading.timeText;
  const std::string rest = t.size() >= 6 ? t.substr(t.size() - 6) : t;
  return std::to_string(hour) + rest + reading.suffix;
}

void ShowClock(Devices& devices, TextScreen& screen, const StartDate& date, ClockReading& reading) {
  Locate(screen, 4, 67);
  SetColor(screen, kYellow, kRed);
  reading = ReadingFor(devices.Now().time);
  // A one-digit hour is one character shorter; a trailing blank wipes the
  // last letter a two-digit hour left in column 78 (12:59:59 pm, then
  // 1:00:00 pm would otherwise read "pmm").
  std::string text = " " + TwelveHourText(reading);
  if (text.size() < 12) text += ' ';
  PrintLine(screen, text);
  Locate(screen, 4, 3);
  PrintLine(screen, date.monthName + " " + date.dayText + ", " + date.yearText);
}

std::string StampNow(Devices& devices, std::string_view dateFormat) {
  const DateTime now = devices.Now();
  const std::string& date = now.date;
  std::string datePart = date;
  if (dateFormat.substr(0, 2) == "DD" && date.size() >= 6) {
    datePart = date.substr(3, 3) + date.substr(0, 3) + date.substr(date.size() - 4);
  }
  return datePart + " at " + now.time;
}

void StampNow(Devices& devices, std::string_view dateFormat, std::string& out) {
  out = StampNow(devices, dateFormat);
}

std::string TimeOnDate(Devices& devices) {
  const DateTime now = devices.Now();
  return now.time + " on " + now.date;
}

void Sound(Devices& devices, const TextScreen& screen, double hertz, double ticks) {
  PresentBeforeSound(devices, screen);
  devices.Tone(hertz, TicksToSeconds(ticks));
}

void PlayDoneTune(Devices& devices, const TextScreen& screen) {
  PresentBeforeSound(devices, screen);
  int octave = 4;
  int length = 4;
  for (std::size_t i = 0; i < kDoneTune.size(); ++i) {
    const char c = kDoneTune[i];
    if (c == 'O' || c == 'L') {
      std::size_t end = i + 1;
      while (end < kDoneTune.size() && kDoneTune[end] >= '0' && kDoneTune[end] <= '9') ++end;
      const int value = LeadingNumber(kDoneTune.substr(i + 1, end - i - 1));
      (c == 'O' ? octave : length) = value;
      i = end - 1;
    } else if (c >= 'A' && c <= 'G') {
      const double octaveSix = kOctaveSix[kLetterSemitone[c - 'A']];
      // Rounded to the nearest hertz, halves upward.
      const double hertz = std::floor(octaveSix / std::pow(2.0, 6 - octave) + 0.5);
      PlayNote(devices, hertz, kWholeNoteSeconds / length);
    }
  }
}

void MissingFileAlarm(Devices& devices, const TextScreen& screen) {
  for (int round = 0; round < 4; ++round) {
    Sound(devices, screen, 3000, 3);
    Sound(devices, screen, 4000, 2);
  }
}

void WrongKeyBeep(Devices& devices, const TextScreen& screen) {
  Sound(devices, screen, 3000, 2);
  Sound(devices, screen, 2000, 4);
}

std::string WaitKeyWithClock(Platform& pf, const StartDate& date, ClockReading& reading) {
  return WaitKey(pf, [&] { ShowClock(pf.devices, pf.screen, date, reading); });
}

std::string WaitKeyPlain(Platform& pf) { return WaitKey(pf); }

bool PauseSeconds(Platform& pf, double seconds) { return Pause(pf, seconds); }

}  // namespace kx
