#include "lib/central_directory.h"

#include <unistd.h>

#include <algorithm>

#include "lib/zip_records.h"

namespace kx::zip {
namespace {

constexpr std::size_t kEndFixed = 22;

}  // namespace

std::uint64_t Le(const char* p, unsigned bytes) {
  return GetLe(reinterpret_cast<const std::uint8_t*>(p), bytes);
}

const char* Window::At(std::uint64_t at, std::size_t n, std::size_t ahead) {
  if (at > size_ || n > size_ - at || n > kSize) return nullptr;
  if (at < start_ || at + n > start_ + filled_) {
    buf_.resize(kSize);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::clamp(ahead, n, kSize), size_ - at));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(at + got));
      if (r <= 0) return nullptr;
      got += static_cast<std::size_t>(r);
    }
    start_ = at;
    filled_ = got;
  }
  return buf_.data() + (at - start_);
}

bool FindDirectory(Window& w, std::uint64_t size, Directory& d) {
  if (size < kEndFixed) return false;
  const std::uint64_t tail = std::min<std::uint64_t>(size, kEndFixed + 0xFFFF);
  const char* p = w.At(size - tail, static_cast<std::size_t>(tail));
  if (p == nullptr) return false;
  for (std::uint64_t k = tail - kEndFixed + 1; k-- > 0;) {
    const char* e = p + k;
    if (Le(e, 4) != kEndSignature || k + kEndFixed + Le(e + 20, 2) != tail) continue;
    d.entries = Le(e + 10, 2);
    d.size = Le(e + 12, 4);
    d.offset = Le(e + 16, 4);
    if (d.entries != 0xFFFF && d.offset != 0xFFFFFFFF && d.size != 0xFFFFFFFF) return true;
    const std::uint64_t endAt = size - tail + k;
    if (endAt < 20) return false;
    const char* loc = w.At(endAt - 20, 20);
    if (loc == nullptr || Le(loc, 4) != kZip64LocatorSignature) return false;
    const char* z = w.At(Le(loc + 8, 8), 56);
    if (z == nullptr || Le(z, 4) != kZip64EndSignature) return false;
    d.entries = Le(z + 32, 8);
    d.size = Le(z + 40, 8);
    d.offset = Le(z + 48, 8);
    return true;
  }
  return false;
}

}  // namespace kx::zip
