/*
 * Reads an existing ZIP archive at two levels. ArchiveHandle lets libzip parse the central
 * directory, and Catalog() turns each entry into a CatalogEntry, with name, times, owner and kept
 * extra fields worked out. Catalogue::Add packs such an entry into a fixed record plus bytes in a
 * shared arena, and Catalogue::Entry unpacks it again, so these two must agree on the order of the
 * arena bytes and on the flags. ArchiveFile goes round libzip and reads raw bytes by position from
 * a descriptor of its own.
 */
#include "lib/archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "lib/bzip2_pieces.h"
#include "lib/entry_names.h"
#include "lib/stored_names.h"
#include "platform/os/dos.h"
#include "platform/os/posix.h"

namespace kx::zip {

// The upper 16 bits of the attributes hold the mode, so 0x81A40000 gives 0100644. They count only
// when the entry was made on a Unix host, and a mode of 0 means that none was stored.
std::optional<mode_t> CatalogEntry::UnixMode() const {
  const mode_t mode = record.attributes >> 16;
  if (record.madeBy != kHostUnix || mode == 0) return std::nullopt;
  return mode;
}

namespace {

// Copies an extra field of the central record, whole, into the record's
// further fields (so that a kept entry keeps it); returns its data.
const zip_uint8_t* KeepCentralField(::zip* za, zip_uint64_t idx, zip_uint16_t id,
                                    zip_uint16_t& length, EntryRecord& record) {
  const zip_uint8_t* data = zip_file_extra_field_get_by_id(za, idx, id, 0, &length, ZIP_FL_CENTRAL);
  if (data == nullptr) return nullptr;
  Put16(record.centralExtra, id);
  Put16(record.centralExtra, length);
  record.centralExtra.insert(record.centralExtra.end(), data, data + length);
  return data;
}

}  // namespace

Result<ArchiveHandle> ArchiveHandle::Open(const std::string& hostPath) {
  // The archive is opened here, as a regular file only, and handed to
  // libzip: a FIFO or a device under an archive's name never makes the run
  // wait.
  int openError = 0;
  posix::Fd fd(OpenHostRegular(hostPath, O_RDONLY, 0, openError));
  if (!fd) return Failure{posix::ErrorText(openError)};
  int err = 0;
  ::zip* za = zip_fdopen(fd.get(), 0, &err);  // it leaves the descriptor alone on a failure
  // From here the libzip handle owns the descriptor, so fd must let go of it or it would be closed
  // twice. On a failure fd still owns it and closes it on return.
  if (za != nullptr) {
    fd.release();
    return ArchiveHandle(za, hostPath);
  }
  // The text belongs to e, so the failure is built before zip_error_fini releases it.
  zip_error_t e;
  zip_error_init_with_code(&e, err);
  Failure failure{zip_error_strerror(&e)};
  zip_error_fini(&e);
  return failure;
}

// zip_discard closes the archive without writing anything back. A moved-from handle holds null and
// has nothing to close.
ArchiveHandle::~ArchiveHandle() {
  if (za_ != nullptr) zip_discard(za_);
}

// The handle held so far is discarded first. Without the self check, assigning a handle to itself
// would close the archive and leave it null.
ArchiveHandle& ArchiveHandle::operator=(ArchiveHandle&& other) noexcept {
  if (this != &other) {
    if (za_ != nullptr) zip_discard(za_);
    za_ = std::exchange(other.za_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<std::vector<CatalogEntry>> ArchiveHandle::Catalog() const {
  std::vector<CatalogEntry> out;
  const zip_int64_t n = zip_get_num_entries(za_, 0);
  out.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // One unreadable entry fails the whole catalogue; no partial list is returned.
    if (zip_stat_index(za_, idx, ZIP_FL_ENC_RAW, &st) != 0) {
      return Failure{std::string("cannot read entry: ") + zip_strerror(za_)};
    }
    CatalogEntry e;
    e.index = idx;
    const char* raw = zip_get_name(za_, idx, ZIP_FL_ENC_RAW);
    const char* strict = zip_get_name(za_, idx, ZIP_FL_ENC_STRICT);
    e.record.name = raw != nullptr ? raw : "";
    // zip_get_name stops at a NUL byte: a name with one in it is shorter
    // than the length the header gives, which marks it as damaged.
    bool asciiOnly = true;
    for (unsigned char c : e.record.name) asciiOnly = asciiOnly && c < 0x80;
    // The strict name is libzip's conversion to UTF-8, which changes non-ASCII bytes unless the
    // entry is marked as UTF-8. Byte 0x81, for instance, comes back as C3 BC and so differs from
    // the raw name. A plain ASCII name reads the same either way and is left unmarked.
    e.record.utf8 = !asciiOnly && strict != nullptr && e.record.name == strict;
    e.record.method = static_cast<std::uint16_t>(st.comp_method);
    e.record.crc = st.crc;
    e.record.size = st.size;
    e.record.compressedSize = st.comp_size;
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    e.directory = !e.record.name.empty() && e.record.name.back() == '/';
    e.record.mtime = st.mtime;
    // Stays at libzip's time even when a timestamp field below replaces mtime.
    e.record.dosTime = DosDateTime(st.mtime);
    // The central field is asked first. One that is absent or does not parse lets the local
    // header's field have its turn.
    for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
      zip_uint16_t len = 0;
      const zip_uint8_t* data =
          zip_file_extra_field_get_by_id(za_, idx, kExtraTimestamp, 0, &len, where);
      if (data == nullptr) continue;
      if (auto t = TimestampMtime(data, len)) {
        e.record.mtime = *t;
        e.hasTimestamp = true;
        break;
      }
    }
    // The piece index of an entry written in pieces describes its data, and the exact
    // host name its name; both are kept with a kept entry.
    zip_uint16_t length = 0;
    (void)KeepCentralField(za_, idx, kExtraPieceIndex, length, e.record);
    if (const zip_uint8_t* data = KeepCentralField(za_, idx, kExtraHostName, length, e.record))
      e.hostName.emplace(reinterpret_cast<const char*>(data), length);
    for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
      zip_uint16_t len = 0;
      const zip_uint8_t* data =
          zip_file_extra_field_get_by_id(za_, idx, kExtraUnixOwner, 0, &len, where);
      // The assignment is part of the test: a field that does not parse leaves the owner empty and
      // the search goes on.
      if (data != nullptr && (e.record.owner = ParseUnixOwner(data, len))) break;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za_, idx, 0, &opsys, &attributes) == 0) {
      e.record.madeBy = opsys;
      e.record.attributes = attributes;
      const unsigned type = (attributes >> 16) & S_IFMT;
      // Attributes of 0xA1FF0000 give type 0xA000, a symbolic link. A type of 0 means that the
      // mode names no file type, and such an entry is not taken for a link.
      e.link = opsys == ZIP_OPSYS_UNIX && type != 0 && type != S_IFREG && type != S_IFDIR;
    }
    out.push_back(std::move(e));
  }
  ReadUnicodePaths(path_, out);
  return out;
}

namespace {

// The data of the first field `id` among whole extra fields.
std::optional<std::string_view> FieldOf(const std::vector<std::uint8_t>& extra, std::uint16_t id) {
  // Each field is a 2-byte ID, a 2-byte size and the data, so one with 6 data bytes moves `at` on
  // by 10. A size running past the end stops the search. The view returned points into `extra` and
  // lasts only as long as it does.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto n = static_cast<std::size_t>(GetLe(extra.data() + at + 2, 2));
    if (n > extra.size() - at - 4) break;
    if (GetLe(extra.data() + at, 2) == id)
      return std::string_view(reinterpret_cast<const char*>(extra.data()) + at + 4, n);
    at += 4 + n;
  }
  return std::nullopt;
}

// A field whole (ID, size, data) after `out`'s bytes.
void PutField(std::vector<std::uint8_t>& out, std::uint16_t id, const char* data,
              std::size_t size) {
  Put16(out, id);
  Put16(out, static_cast<std::uint16_t>(size));
  out.insert(out.end(), data, data + size);
}

}  // namespace

// All limits are checked before anything is changed, so a refused entry leaves the catalogue as it
// was. Arena positions are 32-bit and lengths 16-bit; the piece index and Unicode path need no
// length check, as their sizes were read from 16-bit fields.
bool Catalogue::Add(const CatalogEntry& e) {
  const auto piece = FieldOf(e.record.centralExtra, kExtraPieceIndex);
  const auto unicode = FieldOf(e.record.sharedExtra, kExtraUnicodePath);
  const std::string_view host = e.hostName ? std::string_view(*e.hostName) : std::string_view();
  const std::size_t more = e.record.name.size() + (piece ? piece->size() : 0) + host.size() +
                           (unicode ? unicode->size() : 0);
  if (entries_.size() >= UINT32_MAX || arena_.size() > UINT32_MAX - more || e.index > UINT32_MAX ||
      e.record.name.size() > kMax16 || host.size() > kMax16)
    return false;
  Fixed f{};
  f.dataOffset = e.dataOffset;
  f.compressedSize = e.record.compressedSize;
  f.size = e.record.size;
  f.mtime = e.record.mtime;
  f.index = static_cast<std::uint32_t>(e.index);
  f.arenaAt = static_cast<std::uint32_t>(arena_.size());
  f.crc = e.record.crc;
  f.dosTime = e.record.dosTime;
  f.attributes = e.record.attributes;
  f.method = e.record.method;
  f.madeBy = e.record.madeBy;
  // Without an owner both IDs stay 0, which is also root's ID; only kOwner tells the two apart.
  if (e.record.owner) {
    f.uid = e.record.owner->uid;
    f.gid = e.record.owner->gid;
  }
  // Appends to the arena and returns the length. The order of the calls below is the layout that
  // Entry walks: name, piece index, host name, Unicode path. With a name of 8 bytes, a piece index
  // of 12 and no host name, the Unicode path starts at arenaAt + 20.
  const auto take = [this](std::string_view bytes) {
    arena_.append(bytes);
    return static_cast<std::uint16_t>(bytes.size());
  };
  f.nameLength = take(e.record.name);
  if (piece) f.pieceLength = take(*piece);
  f.hostLength = take(host);
  if (unicode) f.unicodeLength = take(*unicode);
  // Presence has its own flag because a length of 0 is ambiguous: a field may be there and empty.
  const std::pair<bool, Flag> flags[] = {{e.record.utf8, kUtf8},
                                         {e.hasTimestamp, kTimestamp},
                                         {e.encrypted, kEncrypted},
                                         {e.link, kLink},
                                         {e.record.owner.has_value(), kOwner},
                                         {piece.has_value(), kPieceIndex},
                                         {e.hostName.has_value(), kHostName},
                                         {unicode.has_value(), kUnicodePath}};
  for (const auto& [on, flag] : flags)
    if (on) f.flags |= flag;
  entries_.push_back(f);
  return true;
}

// Rebuilds a whole entry by copying out of the arena, so the result stays valid when the catalogue
// changes. Each call allocates, hence the direct accessors for single values.
CatalogEntry Catalogue::Entry(std::size_t i) const {
  const Fixed& f = entries_[i];
  CatalogEntry e;
  e.index = f.index;
  e.dataOffset = f.dataOffset;
  e.record.compressedSize = f.compressedSize;
  e.record.size = f.size;
  e.record.mtime = static_cast<std::time_t>(f.mtime);
  e.record.crc = f.crc;
  e.record.dosTime = f.dosTime;
  e.record.attributes = f.attributes;
  e.record.method = f.method;
  e.record.madeBy = f.madeBy;
  e.record.utf8 = f.flags & kUtf8;
  e.hasTimestamp = f.flags & kTimestamp;
  e.encrypted = f.flags & kEncrypted;
  e.link = f.flags & kLink;
  if (f.flags & kOwner) e.record.owner = UnixOwner{f.uid, f.gid};
  const char* p = arena_.data() + f.arenaAt;
  e.record.name.assign(p, f.nameLength);
  e.directory = !e.record.name.empty() && e.record.name.back() == '/';
  p += f.nameLength;
  if (f.flags & kPieceIndex) PutField(e.record.centralExtra, kExtraPieceIndex, p, f.pieceLength);
  // Moves on whether or not the field is there, since an absent field has length 0.
  p += f.pieceLength;
  if (f.flags & kHostName) {
    PutField(e.record.centralExtra, kExtraHostName, p, f.hostLength);
    e.hostName.emplace(p, f.hostLength);
  }
  p += f.hostLength;
  if (f.flags & kUnicodePath) {
    PutField(e.record.sharedExtra, kExtraUnicodePath, p, f.unicodeLength);
    // Worked out anew from the field and the stored name, so the name must be assigned before
    // this.
    e.unicodeName =
        UnicodePathOf(reinterpret_cast<const std::uint8_t*>(p), f.unicodeLength, e.record.name);
  }
  return e;
}

// Gives back spare capacity only. The names of entries dropped by KeepIf stay in the arena,
// because the remaining entries' arenaAt positions count from its start.
void Catalogue::ShrinkToFit() {
  entries_.shrink_to_fit();
  arena_.shrink_to_fit();
}

// The size is taken once, here, and ReadAt measures every request against it.
Result<ArchiveFile> ArchiveFile::Open(const std::string& hostPath) {
  int openError = 0;
  posix::Fd fd(OpenHostRegular(hostPath, O_RDONLY, 0, openError));
  if (!fd) return Failure{posix::ErrorText(openError)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure{posix::ErrorText(errno)};
  return ArchiveFile(std::move(fd), hostPath, static_cast<std::uint64_t>(st.st_size));
}

// pread leaves the descriptor's file position alone, which is what lets several workers share it.
// After a false return the buffer may be partly filled.
bool ArchiveFile::ReadAt(std::uint64_t at, void* p, std::size_t n) const {
  // Written as a subtraction so that at + n cannot overflow. With a size of 100, reading 20 bytes
  // at 90 fails because only 10 remain.
  if (at > size_ || n > size_ - at) return false;
  auto* out = static_cast<char*>(p);
  for (std::size_t got = 0; got < n;) {
    // pread may return fewer bytes than asked, so the loop carries on from what it has got. A
    // result of 0 means that the file ends sooner than its size at opening.
    const ssize_t r = ::pread(fd_.get(), out + got, n - got, static_cast<off_t>(at + got));
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace kx::zip
