// What differs between a real terminal and a test: keyboard, clock, speaker,
// the display the screen is shown on, and the answers of the machine probes.
// Drives and files are the same real folders in both.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kx {

class TextScreen;

// A key's text: one character for an ordinary key, two (NUL, scan code) for
// an extended key such as an arrow or function key.
struct KeyWait {
  enum Status { Key, Timeout, InputEnded } status = Timeout;
  std::string key;
};

// Scan codes of the extended keys, the second character of their text.
namespace scan {
constexpr unsigned char kF1 = 0x3B;  // F1 to F10 are 0x3B to 0x44
constexpr unsigned char kHome = 0x47;
constexpr unsigned char kUp = 0x48;
constexpr unsigned char kPgUp = 0x49;
constexpr unsigned char kLeft = 0x4B;
constexpr unsigned char kRight = 0x4D;
constexpr unsigned char kEnd = 0x4F;
constexpr unsigned char kDown = 0x50;
constexpr unsigned char kPgDn = 0x51;
constexpr unsigned char kIns = 0x52;
constexpr unsigned char kDel = 0x53;
constexpr unsigned char kF11 = 0x85;
constexpr unsigned char kF12 = 0x86;
}  // namespace scan

inline std::string DosExtendedKey(unsigned char scanCode) {
  return std::string{'\0', static_cast<char>(scanCode)};
}

// Local date and time of day as DOS gives them.
struct DateTime {
  std::string date;  // mm-dd-yyyy
  std::string time;  // hh:mm:ss, 24-hour
};

class Devices {
 public:
  virtual ~Devices() = default;

  // Waits up to `timeout` for a key without spinning a core. Returns the key,
  // Timeout, or InputEnded when input that is not a terminal has ended (the
  // timeout is then not waited).
  virtual KeyWait WaitKey(std::chrono::milliseconds timeout) = 0;
  // Sleeps, without looking at the keyboard.
  virtual void Sleep(std::chrono::milliseconds duration) = 0;

  // The clock, read through the C library (local time).
  virtual DateTime Now() = 0;

  // A square-wave tone, blocking for its length; a silence of a length.
  virtual void Tone(double hertz, double seconds) = 0;
  virtual void Rest(double seconds) = 0;

  // Shows the screen as it now stands (a terminal sends only changed cells).
  virtual void Present(const TextScreen& screen) = 0;

  // Machine probes: the DOS version (major, minor; each 0 to 255) and the
  // display combination code (8 colour, 7 monochrome, 0 when not a display).
  virtual int DosMajor() = 0;
  virtual int DosMinor() = 0;
  virtual int DisplayCode() = 0;
};

// PC clock ticks, 18.2 a second.
constexpr double kTicksPerSecond = 18.2;
inline double TicksToSeconds(double ticks) { return ticks / kTicksPerSecond; }

}  // namespace kx
