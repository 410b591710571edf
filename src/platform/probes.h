// Machine facts taken from the host.
#pragma once

namespace kx {

// The host kernel's release as a DOS version: 6.1.0-28 gives major 6, minor 1.
void HostDosVersion(int& major, int& minor);

}  // namespace kx
