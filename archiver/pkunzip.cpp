// pkunzip: extracts ZIP archives into a DOS folder.
#include "lib/commands.h"

namespace {

constexpr const char* kUsage =
    "Usage: pkunzip [-d] [-o] [-kFOLDER] [-jN] ARCHIVE... [DESTINATION]\n"
    "       pkunzip -t|-v ARCHIVE...\n"
    "  Extracts (-t tests, -v lists) the entries of each ARCHIVE (wildcards allowed);\n"
    "  -d recreates the folders, -o overwrites. Drives are KXVAULT_DRIVE_<letter>\n"
    "  folders.\n";

}  // namespace

int main(int argc, char** argv) {
  return kx::zip::ProgramMain(argc, argv, "pkunzip", kUsage, kx::zip::RunPkunzip);
}
