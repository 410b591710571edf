// Machine facts taken from the host.
#pragma once

namespace kx {

// The host kernel's release as a DOS version: 6.1.0-28 gives major 6, minor 1.
void HostDosVersion(int& major, int& minor);

// The same from a kernel release text (each number kept within 0 to 255;
// 0 where the text has none).
void DosVersionFromRelease(const char* release, int& major, int& minor);

}  // namespace kx
