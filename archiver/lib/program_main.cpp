#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "lib/commands.h"
#include "platform/os/cp437.h"
#include "platform/os/posix.h"

#if defined(__SANITIZE_THREAD__)
// For the ThreadSanitizer build (gcc): libzip's handles, one per worker,
// convert DOS times with mktime, and glibc guards its time zone state with
// a lock of its own that the thread checker does not see, so two workers'
// calls look like a race on that state.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
#endif

namespace kx::zip {

int ProgramMain(int argc, char** argv, const char* program, const char* usage,
                int (*run)(const std::vector<std::string>&, const Dos&, std::ostream&,
                           std::ostream&),
                ArgumentText text) {
  // Before any file is opened: an archive opened on a closed descriptor 1
  // or 2 would take the program's messages.
  if (const int err = posix::OpenClosedStandardDescriptors(); err != 0) {
    std::cerr << program << ": cannot open /dev/null: " << std::strerror(err) << "\n";
    return 1;
  }
  posix::NameLocalTimeZone();
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << usage << "See the manual page: man " << program << "\n";
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << program << " (kxvault) " << KX_VERSION << "\n";
    return 0;
  }
  // Piece buffers are allocated in one thread and freed in another; with
  // glibc's sliding threshold they would stay in per-thread arenas after
  // use. A fixed threshold returns every large buffer to the system, so the
  // memory in use follows the pieces in flight.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(text == ArgumentText::kCp437 ? Utf8ToCp437(argv[i]) : std::string(argv[i]));
  int status = 1;
  try {
    const Dos dos = Dos::FromEnvironment();
    status = run(args, dos, std::cout, std::cerr);
  } catch (const std::exception& e) {  // a StartupError from the environment, or worse
    std::cerr << program << ": " << e.what() << "\n";
  }
  // Messages that could not be written (a full disk, /dev/full) fail the run.
  std::cout.flush();
  if (!std::cout || std::fclose(stdout) != 0) {
    std::cerr << program << ": cannot write standard output\n";
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace kx::zip
