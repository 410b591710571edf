// The devices of a run on the real machine: the terminal (its modes, the
// keyboard and the display) under the signal guard, the clock, the speaker
// and the machine probes.
#pragma once

#include <memory>
#include <string>

#include "platform/terminal/devices.h"
#include "platform/terminal/signal_guard.h"
#include "platform/terminal/speaker.h"
#include "platform/terminal/terminal_input.h"
#include "platform/terminal/terminal_modes.h"
#include "platform/terminal/terminal_output.h"

namespace kx {

class RealDevices : public Devices {
 public:
  // Takes the terminal and the signals. A terminal that cannot place the
  // cursor (dumb, or a type without a terminfo entry that names no common
  // family) is drawn as standard output that is not a terminal is.
  explicit RealDevices(const TerminalCaps& caps);

  const std::string& SpeakerWarning() const { return speakerWarning_; }
  // Whether standard output is the terminal the screen is drawn on.
  bool Drawn() const { return output_.Drawn(); }
  // Whether standard error writes onto that terminal.
  bool ErrorsOnScreen() const;

  // The end of the run: the last screen drawn, modes and colours restored,
  // then the final screen for standard output and the dump file; the
  // signals are the guard's no more. Returns 0 or the errno of the first
  // failed write to standard output.
  int Finish(const TextScreen& screen);

  KeyWait WaitKey(std::chrono::milliseconds timeout) override { return input_.WaitKey(timeout); }
  void Sleep(std::chrono::milliseconds duration) override;
  DateTime Now() override;
  void Tone(double hertz, double seconds) override { speaker_->Tone(hertz, seconds); }
  void Rest(double seconds) override { speaker_->Rest(seconds); }
  void Present(const TextScreen& screen) override { output_.Present(screen); }
  int DosMajor() override { return dosMajor_; }
  int DosMinor() override { return dosMinor_; }
  int DisplayCode() override { return displayCode_; }

 private:
  // In the order of their making: the speaker first, then the guard, which
  // the display, the modes and the keyboard tell what the handlers need.
  std::string speakerWarning_;
  std::unique_ptr<Speaker> speaker_;
  int dosMajor_ = 0;
  int dosMinor_ = 0;
  int displayCode_ = 0;
  SignalGuard guard_;
  TerminalOutput output_;
  TerminalModes modes_;
  TerminalInput input_;
};

}  // namespace kx
