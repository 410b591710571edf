// Machine facts taken from the host.
#include "platform/os/probes.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace kx {
namespace {

int Clamp255(long v) { return static_cast<int>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void DosVersionFromRelease(const char* release, int& major, int& minor) {
  major = 0;
  minor = 0;
  // "6.1.0-28-amd64": the numbers before the first and the second dot.
  char* end = nullptr;
  const long ma = std::strtol(release, &end, 10);
  if (end == release) return;
  major = Clamp255(ma);
  if (*end != '.') return;
  const char* q = end + 1;
  const long mi = std::strtol(q, &end, 10);
  if (end != q) minor = Clamp255(mi);
}

void HostDosVersion(int& major, int& minor) {
  struct utsname u {};
  if (::uname(&u) != 0) {
    major = 0;
    minor = 0;
    return;
  }
  DosVersionFromRelease(u.release, major, minor);
}

}  // namespace kx
