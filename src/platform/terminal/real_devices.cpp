/*
 * Builds the devices of a real run and undoes them at its end. The constructor works out from the
 * environment, standard output and the terminal's capabilities how the screen is shown, then
 * installs the signal handlers. The guard is shared: output and modes hold it, and input waits on
 * its wake descriptor and passes a resize to the output. Finish takes these apart in a fixed
 * order.
 */
#include "platform/terminal/real_devices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/os/probes.h"

namespace kx {

namespace {

bool DrawnOn(const TerminalCaps& caps) { return ::isatty(STDOUT_FILENO) == 1 && caps.addressable; }

std::string DumpPathFromEnvironment() {
  const char* dump = std::getenv("KXVAULT_SCREEN_DUMP");
  return dump ? dump : "";
}

// Tests for a terminal, not for a drawn one: a terminal that cannot place the cursor still gets 7
// or 8. An empty NO_COLOR counts as unset.
int DisplayCodeOfTerminal(bool outTty, const TerminalCaps& caps) {
  if (!outTty) return 0;
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor && *noColor) return 7;
  if ((caps.known || !caps.builtIn.empty()) && caps.colors <= 0) return 7;
  return 8;
}

}  // namespace

RealDevices::RealDevices(const TerminalCaps& caps)
    : speaker_(SpeakerFromEnvironment(speakerWarning_)),
      displayCode_(DisplayCodeOfTerminal(::isatty(STDOUT_FILENO) == 1, caps)),
      guard_(DrawnOn(caps), DumpPathFromEnvironment()),
      output_(caps, DrawnOn(caps), guard_),
      modes_(guard_),
      input_(guard_.WakeFd(), [this] { output_.Resized(); }) {
  HostDosVersion(dosMajor_, dosMinor_);
  guard_.Install();
  output_.Resized();
}

// Whether standard error writes onto the terminal the screen is drawn on
// (the same device as standard output).
bool RealDevices::ErrorsOnScreen() const { return ErrorsOnTerminal(Drawn()); }

int RealDevices::Finish(const TextScreen& screen) {
  int err = output_.FinishOnTerminal(screen);
  modes_.GiveBack();
  const int finalErr = output_.WriteFinalScreen(screen);
  if (err == 0) err = finalErr;
  // Released last, so a signal during the final writes still meets the guard's handlers.
  guard_.Release();
  return err;
}

void RealDevices::Sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

DateTime RealDevices::Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[16];
  char time[16];
  std::strftime(date, sizeof date, "%m-%d-%Y", &tm);
  std::strftime(time, sizeof time, "%H:%M:%S", &tm);
  return {date, time};
}

}  // namespace kx
