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

namespace kx {

namespace {

std::string ProgramDir(const char* argv0) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec && argv0) exe = std::filesystem::absolute(argv0, ec);
  return exe.parent_path().string();
}

}  // namespace

int RunOnTerminal(int argc, char** argv, const std::function<RunReport(Platform&)>& body) {
  const std::string programDir = ProgramDir(argc > 0 ? argv[0] : nullptr);
  std::optional<Dos> dos;
  try {
    dos.emplace(Dos::FromEnvironment());
  } catch (const StartupError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  RealDevices devices(ReadTerminalCaps(TerminalEnvironmentFromProcess()));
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
    outputError =
        posix::WriteAll(STDOUT_FILENO, report.afterScreen.data(), report.afterScreen.size());
  }
  // The screen text or the report lost (a full disk, /dev/full) fails the
  // run: it did not end as it should have.
  auto outputLost = [&report](int err) {
    std::cerr << "kxvault: cannot write standard output: " << std::strerror(err) << "\n";
    if (report.status == 0) report.status = 1;
  };
  if (outputError != 0) outputLost(outputError);
  if (!devices.SpeakerWarning().empty()) std::cerr << devices.SpeakerWarning() << "\n";
  if (!note.empty()) std::cerr << note << "\n";
  for (const std::string& line : report.errorLines) std::cerr << line << "\n";
  if (!devices.ErrorsOnScreen()) {
    for (const std::string& line : report.offScreenLines) std::cerr << line << "\n";
  }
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
