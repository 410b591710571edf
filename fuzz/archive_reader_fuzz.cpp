// Arbitrary bytes opened as an archive and catalogued. A damaged archive
// must be refused with a reason; one that opens must give a catalogue, or
// a reason, whose entries are in order and describe themselves
// consistently.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/bzip2_pieces.h"
#include "require.h"

namespace {

// The archive is written to a memory file, reached by its /proc path.
// libFuzzer calls with no context, so the file lives as long as the process.
int ArchiveFd() {
  static const int fd = ::memfd_create("kxfuzz.zip", MFD_CLOEXEC);
  KX_REQUIRE(fd >= 0);
  return fd;
}

void WriteArchive(int fd, const std::uint8_t* data, std::size_t size) {
  KX_REQUIRE(::ftruncate(fd, 0) == 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    KX_REQUIRE(n > 0);
    done += static_cast<std::size_t>(n);
  }
}

void CheckCatalog(const kx::zip::ArchiveHandle& archive) {
  const auto read = archive.Catalog();
  if (!read) {
    KX_REQUIRE(!read.failure().reason.empty());
    return;
  }
  const std::vector<kx::zip::CatalogEntry>& catalog = *read;
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const auto& e = catalog[i];
    KX_REQUIRE(e.index == i);
    KX_REQUIRE(e.directory == (!e.record.name.empty() && e.record.name.back() == '/'));
    const auto& extra = e.record.centralExtra;
    if (!extra.empty()) {
      KX_REQUIRE(extra.size() >= 4);
      KX_REQUIRE((extra[0] | extra[1] << 8) == kx::zip::kExtraPieceIndex);
      KX_REQUIRE(static_cast<std::size_t>(extra[2] | extra[3] << 8) == extra.size() - 4);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ArchiveFd();
  WriteArchive(fd, data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto archive = kx::zip::ArchiveHandle::Open(path);
  if (archive) {
    CheckCatalog(*archive);
  } else {
    KX_REQUIRE(!archive.failure().reason.empty());
  }
  return 0;
}
