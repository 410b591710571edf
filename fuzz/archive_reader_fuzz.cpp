// Arbitrary bytes opened as an archive and catalogued, then every entry's
// name through pkunzip's name check, with and without its folders: the
// central directory reader and the name check together, as pkunzip runs
// them before it writes anything. A damaged archive must be refused with a
// reason; one that opens must give a catalogue, or a reason, whose entries
// are in order and describe themselves consistently (the fields kept from
// the central record among them), and every name the check takes must be
// plain components that stay inside the destination. The check that the
// entries lie apart reads the directory again and must give a reason when
// it refuses. pkunzip's own reader (one walk of the directory, then the
// local headers) is compared with libzip's: an archive it takes, libzip
// takes too, with the same entries described the same way.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/bzip2_pieces.h"
#include "lib/entry_names.h"
#include "lib/entry_ranges.h"
#include "lib/stored_names.h"
#include "name_checks.h"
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
    // The kept central fields: at most the piece index, then the exact
    // host name, each whole; the host name is the one the entry carries.
    const auto& extra = e.record.centralExtra;
    std::size_t at = 0;
    int lastKept = -1;
    while (at < extra.size()) {
      KX_REQUIRE(extra.size() - at >= 4);
      const unsigned id = extra[at] | extra[at + 1] << 8;
      const std::size_t length = extra[at + 2] | extra[at + 3] << 8;
      KX_REQUIRE(extra.size() - at - 4 >= length);
      const int kept = id == kx::zip::kExtraPieceIndex ? 0 : id == kx::zip::kExtraHostName ? 1 : 2;
      KX_REQUIRE(kept < 2 && kept > lastKept);
      if (kept == 1) {
        KX_REQUIRE(e.hostName && e.hostName->size() == length);
        KX_REQUIRE(
            std::equal(e.hostName->begin(), e.hostName->end(), extra.begin() + at + 4,
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
      }
      lastKept = kept;
      at += 4 + length;
    }
    KX_REQUIRE(e.hostName.has_value() == (lastKept == 1));
    const bool takenFlat = kx::fuzz::CheckTakenName(e, false);
    KX_REQUIRE(kx::fuzz::CheckTakenName(e, true) == takenFlat);
  }
}

// The check that the entries lie apart reads the directory once more: it
// takes the archive or refuses it with a reason, and a catalogue of one
// entry or none never overlaps another entry.
void CheckRanges(const std::string& path, const kx::zip::ArchiveHandle& archive) {
  const auto read = archive.Catalog();
  if (!read) return;
  const auto apart = kx::zip::CheckEntryRanges(path, *read);
  if (!apart) {
    KX_REQUIRE(!apart.failure().reason.empty());
    KX_REQUIRE(read->size() > 1 ||
               apart.failure().reason.find(" share bytes") == std::string::npos);
  }
}

// One entry as both readers describe it.
void CheckSameEntry(const kx::zip::CatalogEntry& mine, const kx::zip::CatalogEntry& theirs) {
  const auto& a = mine.record;
  const auto& b = theirs.record;
  KX_REQUIRE(mine.index == theirs.index);
  KX_REQUIRE(a.size == b.size && a.compressedSize == b.compressedSize && a.crc == b.crc);
  KX_REQUIRE(mine.encrypted == theirs.encrypted);
  KX_REQUIRE(mine.encrypted || a.method == b.method);
  KX_REQUIRE(mine.directory == theirs.directory && mine.link == theirs.link);
  KX_REQUIRE(a.madeBy == b.madeBy && a.attributes == b.attributes);
  KX_REQUIRE(a.centralExtra == b.centralExtra && mine.hostName == theirs.hostName);
  KX_REQUIRE(kx::zip::HostPathOf(mine).path == kx::zip::HostPathOf(theirs).path);
  // Fields a local header adds are taken only from one that names the entry.
  if (mine.dataOffset != 0) {
    KX_REQUIRE(a.mtime == b.mtime && mine.hasTimestamp == theirs.hasTimestamp);
    KX_REQUIRE(a.dosTime == b.dosTime && a.owner == b.owner);
  }
}

// How many end record signatures the bytes hold.
std::size_t EndRecords(const std::uint8_t* data, std::size_t size) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 4 <= size; ++i)
    n += data[i] == 'P' && data[i + 1] == 'K' && data[i + 2] == 5 && data[i + 3] == 6;
  return n;
}

// pkunzip's reader against libzip's: what it takes, libzip takes alike.
// Where the bytes hold more than one end record, libzip weighs them by
// their local headers and may settle on another one or refuse them all;
// pkunzip reads the one whose comment reaches the end of the file, and the
// two are not compared.
void CheckOwnReader(const std::string& path, std::size_t endRecords) {
  const auto mine = kx::zip::OpenCheckedArchive(path);
  if (!mine) {
    KX_REQUIRE(!mine.failure().reason.empty());
    return;
  }
  if (endRecords > 1) return;
  const auto archive = kx::zip::ArchiveHandle::Open(path);
  KX_REQUIRE(archive.ok());
  auto theirs = archive->Catalog();
  KX_REQUIRE(theirs.ok());
  kx::zip::PutBackNulBytes(path, *theirs);
  KX_REQUIRE(kx::zip::CheckEntryRanges(path, *theirs).ok());
  KX_REQUIRE(theirs->size() == mine->catalog.size());
  for (std::size_t i = 0; i < theirs->size(); ++i)
    CheckSameEntry(mine->catalog.Entry(i), (*theirs)[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ArchiveFd();
  WriteArchive(fd, data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto archive = kx::zip::ArchiveHandle::Open(path);
  if (archive) {
    CheckCatalog(*archive);
    CheckRanges(path, *archive);
  } else {
    KX_REQUIRE(!archive.failure().reason.empty());
  }
  CheckOwnReader(path, EndRecords(data, size));
  return 0;
}
