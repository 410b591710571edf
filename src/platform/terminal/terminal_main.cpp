#include "platform/terminal/terminal_main.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "platform/os/dos.h"
#include "platform/os/posix.h"
#include "platform/os/run_error.h"
#include "platform/terminal/platform.h"
#include "platform/terminal/real_devices.h"
#include "platform/terminal/terminal_renderer.h"

namespace kx {

namespace {

std::string ProgramDir(const char* argv0) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec && argv0) exe = std::filesystem::absolute(argv0, ec);
  return exe.parent_path().string();
}

// Text for a descriptor: UTF-8, but ASCII on a terminal whose locale is not
// UTF-8, which could not show it.
std::string ForDescriptor(int fd, bool utf8Locale, const std::string& text) {
  return !utf8Locale && ::isatty(fd) == 1 ? AsciiText(text) : text;
}

}  // namespace

int RunOnTerminal(int argc, char** argv, const std::function<RunReport(Platform&)>& body) {
  const std::string programDir = ProgramDir(argc > 0 ? argv[0] : nullptr);
  const TerminalEnvironment env = TerminalEnvironmentFromProcess();
  const auto errorLine = [utf8 = env.utf8](const std::string& line) {
    std::cerr << ForDescriptor(STDERR_FILENO, utf8, line) << "\n";
  };
  std::optional<Dos> dos;
  try {
    dos.emplace(Dos::FromEnvironment());
  } catch (const StartupError& e) {
    errorLine(e.what());
    return 1;
  }

  const TerminalCaps caps = ReadTerminalCaps(env);
  RealDevices devices(caps);
  Platform pf{devices, std::move(*dos), TextScreen{}, {}, programDir};
  RunReport report;
  std::string note;
  try {
    devices.Present(pf.screen);
    report = body(pf);
  } catch (const RunEnded& e) {
    note = e.note;
  } catch (const RunError& e) {
    note = "kxvault: unhandled error " + std::to_string(e.Number()) + ": " + e.what();
    report.status = 1;
  } catch (const std::exception& e) {
    note = std::string("kxvault: ") + e.what();
    report.status = 1;
  } catch (...) {
    note = "kxvault: unexpected failure";
    report.status = 1;
  }
  try {
    pf.channel.Close();
  } catch (const std::exception&) {
    // the run is over; a file left open is flushed by the C library
  }
  int outputError = devices.Finish(pf.screen);
  if (!devices.Drawn() && outputError == 0) {
    const std::string after = ForDescriptor(STDOUT_FILENO, env.utf8, report.afterScreen);
    outputError = posix::WriteAll(STDOUT_FILENO, after.data(), after.size());
  }
  // The screen text or the report lost (a full disk, /dev/full) fails the
  // run: it did not end as it should have.
  auto outputLost = [&report, &errorLine](int err) {
    errorLine(std::string("kxvault: cannot write standard output: ") + std::strerror(err));
    if (report.status == 0) report.status = 1;
  };
  if (outputError != 0) outputLost(outputError);
  if (!devices.SpeakerWarning().empty()) errorLine(devices.SpeakerWarning());
  if (!note.empty()) errorLine(note);
  for (const std::string& line : report.errorLines) errorLine(line);
  if (!devices.ErrorsOnScreen()) {
    for (const std::string& line : report.offScreenLines) errorLine(line);
  }
  if (devices.Drawn() && !caps.builtIn.empty()) errorLine(BuiltInNote(env, caps));
  // A write error the file system reports late shows at the close.
  if (outputError == 0 && ::close(STDOUT_FILENO) != 0 && errno != EINTR) outputLost(errno);
  return report.status;
}

int RunOnTerminal(int argc, char** argv, const std::function<void(Platform&)>& body) {
  return RunOnTerminal(argc, argv, std::function<RunReport(Platform&)>([&body](Platform& pf) {
                         body(pf);
                         return RunReport{};
                       }));
}

}  // namespace kx
