// pkunzip: extracts ZIP archives into a DOS folder.
#include "lib/commands.h"

namespace {

// The adjacent literals join into one string, so each line carries its own newline; the doubled
// backslash prints as one.
constexpr const char* kUsage =
    "Usage: pkunzip [-d] [-o] [-kFOLDER] [-jN] [-s[SET,...]] ARCHIVE [DESTINATION\\] [NAME...]\n"
    "       pkunzip -t [-kFOLDER] ARCHIVE [DESTINATION\\] [NAME...]\n"
    "       pkunzip -v ARCHIVE [NAME...]\n"
    "  Extracts (-t tests, -v lists) the entries of ARCHIVE (wildcards allowed), or\n"
    "  only those NAMEs match, spelt as -v shows them; -d recreates the folders,\n"
    "  -o overwrites. Drives are KXVAULT_DRIVE_<letter> folders.\n";

}  // namespace

int main(int argc, char** argv) {
  // ProgramMain's result becomes the exit status. kHost is passed explicitly, where pkzip leaves
  // that argument out.
  return kx::zip::ProgramMain(argc, argv, "pkunzip", kUsage, kx::zip::RunPkunzip,
                              kx::zip::ArgumentText::kHost);
}
