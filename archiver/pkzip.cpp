// pkzip: makes, adds to and freshens ZIP archives of DOS files.
#include "lib/commands.h"

namespace {

constexpr const char* kUsage =
    "Usage: pkzip [-a|-f|-u] [-P] [-ex|-en|-ef|-es|-e0|-eb] [-jN] ARCHIVE FILESPEC...\n"
    "  Adds the DOS files FILESPEC (wildcards allowed) to ARCHIVE; -f freshens the\n"
    "  entries already in it, -u updates; -P keeps the folders; -ex maximum (deflate),\n"
    "  -eb best (bzip2). Drives are KXVAULT_DRIVE_<letter> folders.\n";

}  // namespace

int main(int argc, char** argv) {
  return kx::zip::ProgramMain(argc, argv, "pkzip", kUsage, kx::zip::RunPkzip);
}
