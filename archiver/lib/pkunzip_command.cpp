// pkunzip [options] ARCHIVE... [DESTINATION]
//   -d   recreate the stored folders (without it every file goes into the
//        destination itself)
//   -o   overwrite existing files without asking (without it they are kept)
//   -jN  use N extraction threads (default: every usable processor)
// An archive may be a wildcard (A:\*.ZIP): every match, in name order.
#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <sstream>
#include <thread>

#include "lib/archive_reader.h"
#include "lib/archive_writer.h"
#include "lib/bzip2_pieces.h"
#include "lib/commands.h"
#include "platform/cp437.h"
#include "platform/run_error.h"

namespace kx::zip {
namespace {

struct PkunzipOptions {
  bool folders = false;
  bool overwrite = false;
  unsigned threads = 0;
  std::vector<std::string> positional;
};

bool ApplyOption(const std::string& text, PkunzipOptions& o) {
  const std::string t = Lower(text);
  if (t == "d")
    o.folders = true;
  else if (t == "o")
    o.overwrite = true;
  else if (t == "do" || t == "od")
    o.folders = o.overwrite = true;
  else if (t.size() >= 2 && t.size() <= 5 && t[0] == 'j' &&
           std::all_of(t.begin() + 1, t.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    o.threads = static_cast<unsigned>(std::stoi(t.substr(1)));
  else
    return false;
  return true;
}

// The folders and file name an entry is extracted to, or why it is refused.
struct EntryPath {
  std::vector<std::string> folders;  // code page 437 components
  std::string file;                  // empty for a folder entry
  std::string refusal;
};

EntryPath CheckName(const CatalogEntry& e, bool keepFolders) {
  EntryPath p;
  std::string name = e.record.utf8 ? Utf8ToCp437(e.record.name) : e.record.name;
  if (e.link) return {{}, {}, "refused: a link or special file"};
  if (e.encrypted) return {{}, {}, "skipped: encrypted entries are not supported"};
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return {{}, {}, "refused: control character in the name"};
    if (std::string_view("*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return {{}, {}, "refused: character not allowed in a DOS name"};
  }
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty()) return {{}, {}, "refused: empty name"};
  if (name.front() == '/') return {{}, {}, "refused: absolute path"};
  if (name.find(':') != std::string::npos)
    return {{}, {}, "refused: drive letter or colon in the name"};
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (cur == "..") return {{}, {}, "refused: '..' in the path"};
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur += name[i];
    }
  }
  if (parts.empty()) return {{}, {}, "refused: empty name"};
  if (!e.directory) {
    p.file = parts.back();
    parts.pop_back();
  }
  if (keepFolders) p.folders = std::move(parts);
  return p;
}

// The destination's folders as they are found or made, each opened without
// following links, with their listings for case-insensitive matching.
class FolderTree {
 public:
  explicit FolderTree(int rootFd) { folders_[""] = {rootFd, {}, {}, false}; }
  ~FolderTree() {
    for (auto& [k, f] : folders_) ::close(f.fd);
  }
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;

  // The folder of `parts` below the root (made when missing), or a refusal.
  struct Found {
    int fd = -1;
    std::string key;
    std::string refusal;
  };
  Found Resolve(const std::vector<std::string>& parts) {
    std::string key;
    for (const auto& part : parts) {
      Folder& parent = folders_[key];
      const std::string childKey = key + "/" + UpperAscii(part);
      if (folders_.count(childKey)) {
        key = childKey;
        continue;
      }
      std::string actual;
      if (auto hit = Match(parent, part)) {
        actual = *hit;
      } else {
        actual = Cp437NameToUtf8(part);
        if (::mkdirat(parent.fd, actual.c_str(), 0777) != 0 && errno != EEXIST) {
          return {-1, {}, "cannot make the folder " + Shown(part) + ": " + std::strerror(errno)};
        }
        Note(parent, actual);
      }
      struct stat st {};
      if (::fstatat(parent.fd, actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {-1, {}, "cannot examine " + actual + ": " + std::strerror(errno)};
      if (S_ISLNK(st.st_mode))
        return {-1, {}, "refused: the path goes through a symbolic link (" + actual + ")"};
      if (!S_ISDIR(st.st_mode)) return {-1, {}, "refused: " + actual + " is not a folder"};
      const int fd =
          ::openat(parent.fd, actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return {-1, {}, "cannot open the folder " + actual + ": " + std::strerror(errno)};
      folders_[childKey] = {fd, {}, {}, false};
      key = childKey;
    }
    return {folders_[key].fd, key, {}};
  }

  // The existing name in a folder that matches `name` (exact first, then
  // ignoring letter case), as a host name.
  std::optional<std::string> Existing(const std::string& key, const std::string& name) {
    return Match(folders_[key], name);
  }

 private:
  struct Folder {
    int fd;
    std::set<std::string> exact;               // host names
    std::map<std::string, std::string> upper;  // upper-cased code page 437 -> host name
    bool loaded;
  };
  void Load(Folder& f) {
    if (f.loaded) return;
    f.loaded = true;
    const int dup = ::dup(f.fd);
    if (dup < 0) return;
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      ::close(dup);
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) Note(f, n);
  }
  void Note(Folder& f, const std::string& host) {
    f.exact.insert(host);
    f.upper.emplace(UpperAscii(Utf8ToCp437(host)), host);
  }
  std::optional<std::string> Match(Folder& f, const std::string& cp437) {
    Load(f);
    const std::string host = Cp437NameToUtf8(cp437);
    if (f.exact.count(host)) return host;
    const auto it = f.upper.find(UpperAscii(cp437));
    if (it != f.upper.end()) return it->second;
    return std::nullopt;
  }
  std::map<std::string, Folder> folders_;
};

struct FileTask {
  std::size_t entry;  // position in the catalogue
  int dirFd;
  std::string hostName;  // the final name in that folder
  std::string shown;     // the stored name, for messages
  std::optional<mode_t> keepMode;
};

// A file being extracted, under a temporary name beside its final one.
struct TempFile {
  int fd = -1;
  std::string name;
};

std::string CreateTemp(const FileTask& t, unsigned serial, TempFile& f) {
  f.name = "." + t.hostName.substr(0, 180) + ".kxtmp." + std::to_string(::getpid()) + "." +
           std::to_string(serial);
  f.fd =
      ::openat(t.dirFd, f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (f.fd < 0) return std::string("cannot create a file: ") + std::strerror(errno);
  return {};
}

// Writes all of `n` bytes at the file's position (at < 0) or at `at`.
std::string WriteAll(int fd, const std::uint8_t* p, std::size_t n, off_t at = -1) {
  while (n > 0) {
    const ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::string("write failed: ") + std::strerror(w < 0 ? errno : ENOSPC);
    p += w;
    n -= static_cast<std::size_t>(w);
    if (at >= 0) at += w;
  }
  return {};
}

// The bytes of an entry written so far: their CRC and their count.
struct Written {
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  // Writes the next `n` bytes to `fd` and counts them.
  std::string Append(int fd, const std::uint8_t* p, std::size_t n) {
    crc = libdeflate_crc32(crc, p, n);
    total += n;
    return WriteAll(fd, p, n);
  }
};

// Decodes the entry in one stream through libzip into `fd`.
std::string Decode(::zip* za, const CatalogEntry& e, int fd, std::vector<std::uint8_t>& buf,
                   Written& w) {
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (zf == nullptr) return std::string("cannot read the entry: ") + zip_strerror(za);
  std::string failure;
  buf.resize(1 << 20);
  for (;;) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      failure = std::string("damaged: ") + zip_file_strerror(zf);
      break;
    }
    if (n == 0) break;
    failure = w.Append(fd, buf.data(), static_cast<std::size_t>(n));
    if (!failure.empty()) break;
  }
  zip_fclose(zf);
  return failure;
}

// Checks CRC and size, sets mode and time, and renames the file into place;
// on any failure the temporary file is removed. Returns the failure.
std::string Complete(const CatalogEntry& e, const FileTask& t, TempFile& f, std::string failure,
                     const Written& w) {
  if (failure.empty() && (w.total != e.record.size || w.crc != e.record.crc))
    failure = "damaged: CRC or size mismatch";
  if (failure.empty()) {
    if (t.keepMode) ::fchmod(f.fd, *t.keepMode);
    const struct timespec times[2] = {{e.record.mtime, 0}, {e.record.mtime, 0}};
    ::futimens(f.fd, times);
  }
  if (::close(f.fd) != 0 && failure.empty())
    failure = std::string("write failed: ") + std::strerror(errno);
  f.fd = -1;
  if (failure.empty() && ::renameat(t.dirFd, f.name.c_str(), t.dirFd, t.hostName.c_str()) != 0) {
    failure = std::string("cannot put the file in place: ") + std::strerror(errno);
  }
  if (!failure.empty()) ::unlinkat(t.dirFd, f.name.c_str(), 0);
  return failure;
}

// The decoders for bzip2 entries and pieces, each with its memory and
// buffers, lent to one worker at a time. Their number bounds the memory
// whatever the number of workers: each holds libbz2's 3.7 MB and up to a
// piece's bytes twice.
inline constexpr std::ptrdiff_t kBzip2Decoders = 16;
class Bzip2Slots {
 public:
  struct Slot {
    Bzip2Decompressor decoder;
    std::vector<std::uint8_t> raw, stream, out;
  };
  Bzip2Slots() : available_(kBzip2Decoders) {}
  // Waits for a slot; one is made when none is idle.
  Slot& Take() {
    available_.acquire();
    std::lock_guard lock(m_);
    if (idle_.empty()) return *made_.emplace_back(std::make_unique<Slot>());
    Slot& slot = *idle_.back();
    idle_.pop_back();
    return slot;
  }
  void Give(Slot& slot) {
    {
      std::lock_guard lock(m_);
      idle_.push_back(&slot);
    }
    available_.release();
  }

 private:
  std::counting_semaphore<kBzip2Decoders> available_;
  std::mutex m_;
  std::vector<std::unique_ptr<Slot>> made_;
  std::vector<Slot*> idle_;
};

// Decodes a bzip2 entry in one stream into `fd`, reading its compressed
// bytes through libzip.
std::string DecodeBzip2(::zip* za, const CatalogEntry& e, int fd, Bzip2Slots::Slot& slot,
                        Written& w) {
  zip_file_t* zf = zip_fopen_index(za, e.index, ZIP_FL_COMPRESSED);
  if (zf == nullptr) return std::string("cannot read the entry: ") + zip_strerror(za);
  slot.raw.resize(1 << 20);
  slot.out.resize(1 << 20);
  std::string failure = slot.decoder.Begin() ? "" : "damaged: compressed data invalid";
  const std::uint8_t* in = slot.raw.data();
  std::size_t have = 0;
  bool eof = false;
  while (failure.empty()) {
    if (have == 0 && !eof) {
      const zip_int64_t n = zip_fread(zf, slot.raw.data(), slot.raw.size());
      if (n < 0) {
        failure = std::string("damaged: ") + zip_file_strerror(zf);
        break;
      }
      eof = n == 0;
      in = slot.raw.data();
      have = static_cast<std::size_t>(n);
    }
    std::size_t produced = 0;
    const int r = slot.decoder.Step(in, have, slot.out.data(), slot.out.size(), produced);
    failure = w.Append(fd, slot.out.data(), produced);
    if (r == BZ_STREAM_END) break;
    if (failure.empty() && (r != BZ_OK || (produced == 0 && have == 0 && eof)))
      failure = "damaged: compressed data invalid";
  }
  zip_fclose(zf);
  return failure;
}

// Decodes an entry in one stream: bzip2 with a lent decoder, anything else
// through libzip.
std::string DecodeEntry(::zip* za, const CatalogEntry& e, int fd, std::vector<std::uint8_t>& buf,
                        Bzip2Slots& slots, Written& w) {
  if (e.record.method != kMethodBzip2) return Decode(za, e, fd, buf, w);
  Bzip2Slots::Slot& slot = slots.Take();
  std::string failure = DecodeBzip2(za, e, fd, slot, w);
  slots.Give(slot);
  return failure;
}

// Extracts one entry under a temporary name and renames it into place once
// its CRC and size check out. Returns an empty string or the failure.
std::string ExtractOne(::zip* za, const CatalogEntry& e, const FileTask& t, unsigned serial,
                       std::vector<std::uint8_t>& buf, Bzip2Slots& slots) {
  TempFile f;
  if (std::string failure = CreateTemp(t, serial, f); !failure.empty()) return failure;
  Written w;
  std::string failure = DecodeEntry(za, e, f.fd, buf, slots, w);
  return Complete(e, t, f, std::move(failure), w);
}

// A bzip2 entry written in pieces, whose index says where they lie: the
// pieces are decoded on the pool like entries of their own, each written
// at its place in the temporary file, and the last one to finish completes
// the file. If any piece does not decode (damaged data, or an index that
// does not describe the data), the entry is decoded again in one stream,
// which then either succeeds or reports what is wrong; the CRC of the
// whole file decides in every case.
struct SplitEntry {
  Bzip2Index index;
  std::vector<std::uint64_t> offsets;  // where each piece's bytes go
  std::vector<std::uint32_t> crcs;
  std::mutex m;
  bool created = false;
  TempFile file;
  std::string failure;  // from creating the file
  std::atomic<std::size_t> left{0};
  std::atomic<bool> failed{false};
};

// An index worth decoding in parallel, if the entry has one.
std::unique_ptr<SplitEntry> PlanSplit(const CatalogEntry& e) {
  const auto& x = e.record.centralExtra;
  if (e.record.method != kMethodBzip2) return nullptr;
  auto s = std::make_unique<SplitEntry>();
  if (!DecodeBzip2Index(x.data(), x.size(), e.record.size, e.record.compressedSize, s->index) ||
      s->index.pieces.size() < 2) {
    return nullptr;
  }
  std::uint64_t at = 0;
  for (const auto& p : s->index.pieces) {
    s->offsets.push_back(at);
    at += p.length;
  }
  s->crcs.resize(s->index.pieces.size());
  s->left = s->index.pieces.size();
  return s;
}

// Decodes piece `i` of a split entry into its place.
bool DecodePiece(::zip* za, const CatalogEntry& e, SplitEntry& s, std::size_t i,
                 Bzip2Slots::Slot& slot) {
  auto& raw = slot.raw;
  auto& out = slot.out;
  const auto& span = s.index.pieces[i];
  const std::uint64_t end = s.index.EndBit(i);
  const std::uint64_t first = span.startBit / 8, last = (end + 7) / 8;
  zip_file_t* zf = zip_fopen_index(za, e.index, ZIP_FL_COMPRESSED);
  if (zf == nullptr) return false;
  raw.resize(static_cast<std::size_t>(last - first));
  bool ok = zip_fseek(zf, static_cast<zip_int64_t>(first), SEEK_SET) == 0;
  for (std::size_t got = 0; ok && got < raw.size();) {
    const zip_int64_t n = zip_fread(zf, raw.data() + got, raw.size() - got);
    ok = n > 0;
    got += ok ? static_cast<std::size_t>(n) : 0;
  }
  zip_fclose(zf);
  if (!ok) return false;
  Bzip2Joiner::PieceStream(raw.data(), span.startBit % 8, end - span.startBit, span.crc,
                           slot.stream);
  out.resize(span.length);
  if (!slot.decoder.DecodeAll(slot.stream.data(), slot.stream.size(), out.data(), out.size()))
    return false;
  s.crcs[i] = libdeflate_crc32(0, out.data(), out.size());
  return WriteAll(s.file.fd, out.data(), out.size(), static_cast<off_t>(s.offsets[i])).empty();
}

// Completes a split entry once all its pieces are done.
std::string CompleteSplit(::zip* za, const CatalogEntry& e, const FileTask& t, SplitEntry& s,
                          std::vector<std::uint8_t>& buf, Bzip2Slots& slots) {
  if (!s.failure.empty()) return s.failure;
  Written w;
  std::string failure;
  if (s.failed) {
    if (::ftruncate(s.file.fd, 0) != 0 || ::lseek(s.file.fd, 0, SEEK_SET) != 0) {
      failure = std::string("write failed: ") + std::strerror(errno);
    } else {
      failure = DecodeEntry(za, e, s.file.fd, buf, slots, w);
    }
  } else {
    for (std::size_t i = 0; i < s.crcs.size(); ++i) {
      const auto length = s.index.pieces[i].length;
      w.crc = i == 0 ? s.crcs[i]
                     : static_cast<std::uint32_t>(
                           crc32_combine(w.crc, s.crcs[i], static_cast<z_off_t>(length)));
      w.total += length;
    }
  }
  return Complete(e, t, s.file, std::move(failure), w);
}

// Decodes one piece of a split entry on a worker. The worker that finishes
// the last piece completes the file and returns the entry's result.
std::optional<std::string> ExtractPiece(::zip* za, const CatalogEntry& e, const FileTask& t,
                                        SplitEntry& s, std::size_t piece, unsigned serial,
                                        std::vector<std::uint8_t>& buf, Bzip2Slots& slots) {
  bool ready;
  {
    std::lock_guard lock(s.m);
    if (!s.created) {
      s.created = true;
      s.failure = CreateTemp(t, serial, s.file);
    }
    ready = s.failure.empty();
  }
  if (ready && !s.failed) {
    Bzip2Slots::Slot& slot = slots.Take();
    if (za == nullptr || !DecodePiece(za, e, s, piece, slot)) s.failed = true;
    slots.Give(slot);
  }
  if (s.left.fetch_sub(1) != 1) return std::nullopt;
  if (za != nullptr) return CompleteSplit(za, e, t, s, buf, slots);
  if (s.file.fd >= 0) {
    ::close(s.file.fd);
    ::unlinkat(t.dirFd, s.file.name.c_str(), 0);
  }
  return "cannot reopen the archive";
}

// One archive of a batch: its catalogue, the files it extracts, and its
// messages, which are printed in archive order once the batch has run.
struct ArchiveJob {
  std::string host;
  std::string shown;
  std::optional<ArchiveHandle> main;
  std::vector<CatalogEntry> catalog;
  std::vector<FileTask> tasks;
  std::ostringstream out;
  std::vector<std::string> problems;  // without the "pkunzip: " prefix
};

// Archives extracted together: the entries of all of them run on one pool
// of workers, the largest first, so that neither one large entry per
// archive nor the archives' order sets the wall time. An archive that names
// a file an earlier archive of the batch also names starts a new batch, so
// that a later archive still finds (and, with -o, replaces) what an earlier
// one put there, as when the archives are extracted one after the other.
class Batch {
 public:
  Batch(int rootFd, const PkunzipOptions& o) : tree_(rootFd), options_(o) {}

  // Plans the archive into this batch; false (and nothing planned) when one
  // of its files is named by an archive already in the batch.
  bool Add(std::unique_ptr<ArchiveJob>& job) {
    struct Planned {
      std::size_t entry;
      EntryPath path;
      std::string key;
    };
    std::vector<Planned> planned;
    std::set<std::string> seen;
    std::vector<std::pair<std::size_t, std::string>> refusals;
    for (std::size_t i = 0; i < job->catalog.size(); ++i) {
      const CatalogEntry& e = job->catalog[i];
      EntryPath p = CheckName(e, options_.folders);
      if (!p.refusal.empty()) {
        planned.push_back({i, std::move(p), {}});
        continue;
      }
      if (p.file.empty() && !options_.folders) continue;  // a folder entry without -d
      std::string key;
      for (const auto& f : p.folders) {
        key += UpperAscii(f);
        if (files_.count(key)) return false;  // a folder where an earlier archive puts a file
        key += "/";
      }
      key += UpperAscii(p.file);
      if (!seen.insert(key).second) {
        p.refusal = "refused: the same name appears earlier in the archive";
        key.clear();
      } else if (!p.file.empty() && (files_.count(key) || folders_.count(key))) {
        return false;
      }
      planned.push_back({i, std::move(p), std::move(key)});
    }
    ArchiveJob& a = *job;
    a.out << "Archive: " << a.shown << "\n";
    for (auto& [i, p, key] : planned) {
      const CatalogEntry& e = a.catalog[i];
      auto report = [&](const std::string& why) {
        a.problems.push_back(a.shown + ": " + Shown(e.record.name) + ": " + why);
      };
      if (!p.refusal.empty()) {
        report(p.refusal);
        continue;
      }
      const auto folder = tree_.Resolve(p.folders);
      if (!folder.refusal.empty()) {
        report(folder.refusal);
        continue;
      }
      std::string folderKey;
      for (const auto& f : p.folders) {
        if (!folderKey.empty()) folderKey += "/";
        folderKey += UpperAscii(f);
        folders_.insert(folderKey);
      }
      if (p.file.empty()) continue;
      files_.insert(key);
      FileTask t{i, folder.fd, Cp437NameToUtf8(p.file), e.record.name, std::nullopt};
      if (auto existing = tree_.Existing(folder.key, p.file)) {
        struct stat st {};
        if (::fstatat(folder.fd, existing->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(st.st_mode)) {
            report("refused: a folder of that name exists");
            continue;
          }
          if (!options_.overwrite) {
            a.out << "  Skipping: " << Shown(e.record.name) << " (exists)\n";
            continue;
          }
          if (S_ISREG(st.st_mode)) t.keepMode = st.st_mode & 07777;
        }
        t.hostName =
            *existing;  // replaced under the name it has (a link is replaced, not followed)
      }
      a.tasks.push_back(std::move(t));
    }
    jobs_.push_back(std::move(job));
    return true;
  }

  bool Empty() const { return jobs_.empty(); }

  // Extracts every planned file, then prints each archive's messages in
  // order; returns the problems, in archive order.
  std::vector<std::string> Run(std::ostream& out) {
    struct Ref {
      std::size_t job, task;
      std::uint64_t weight;
      SplitEntry* split = nullptr;
      std::size_t piece = 0;
    };
    std::vector<Ref> order;
    std::vector<std::unique_ptr<SplitEntry>> splits;
    for (std::size_t j = 0; j < jobs_.size(); ++j) {
      for (std::size_t t = 0; t < jobs_[j]->tasks.size(); ++t) {
        const CatalogEntry& e = jobs_[j]->catalog[jobs_[j]->tasks[t].entry];
        if (auto split = PlanSplit(e)) {
          const auto& pieces = split->index.pieces;
          for (std::size_t i = 0; i < pieces.size(); ++i) {
            order.push_back(
                {j, t, (split->index.EndBit(i) - pieces[i].startBit) / 8, split.get(), i});
          }
          splits.push_back(std::move(split));
          continue;
        }
        order.push_back({j, t, e.record.compressedSize});
      }
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Ref& a, const Ref& b) { return a.weight > b.weight; });
    std::vector<std::vector<std::string>> results(jobs_.size());
    for (std::size_t j = 0; j < jobs_.size(); ++j) results[j].resize(jobs_[j]->tasks.size());
    std::atomic<std::size_t> next{0};
    std::mutex openLock;
    Bzip2Slots slots;
    auto work = [&](bool onMainThread) {
      // Each worker reads through its own handles: a libzip archive is not
      // shared between threads. A few are kept open at a time.
      std::map<std::size_t, ArchiveHandle> own;
      std::vector<std::uint8_t> buf;
      for (std::size_t n; (n = next.fetch_add(1)) < order.size();) {
        const Ref& r = order[n];
        ArchiveJob& job = *jobs_[r.job];
        ::zip* za = nullptr;
        if (onMainThread) {
          za = job.main->get();
        } else if (auto it = own.find(r.job); it != own.end()) {
          za = it->second.get();
        } else {
          if (own.size() >= 8) own.clear();
          std::lock_guard lock(openLock);
          try {
            za = own.try_emplace(r.job, job.host).first->second.get();
          } catch (const ArchiveError&) {
          }
        }
        const CatalogEntry& e = job.catalog[job.tasks[r.task].entry];
        if (r.split != nullptr) {
          if (auto result = ExtractPiece(za, e, job.tasks[r.task], *r.split, r.piece,
                                         static_cast<unsigned>(n), buf, slots)) {
            results[r.job][r.task] = std::move(*result);
          }
          continue;
        }
        results[r.job][r.task] = za == nullptr ? "cannot reopen the archive"
                                               : ExtractOne(za, e, job.tasks[r.task],
                                                            static_cast<unsigned>(n), buf, slots);
      }
    };
    const unsigned threads =
        std::max(1u, std::min<unsigned>(options_.threads ? options_.threads : UsableCpus(),
                                        static_cast<unsigned>(order.size())));
    std::vector<std::thread> pool;
    for (unsigned w = 1; w < threads; ++w) pool.emplace_back(work, false);
    work(true);
    for (auto& th : pool) th.join();
    std::vector<std::string> problems;
    for (std::size_t j = 0; j < jobs_.size(); ++j) {
      ArchiveJob& job = *jobs_[j];
      out << job.out.str();
      for (std::size_t t = 0; t < job.tasks.size(); ++t) {
        if (results[j][t].empty())
          out << " Inflating: " << Shown(job.tasks[t].shown) << "\n";
        else
          job.problems.push_back(job.shown + ": " + Shown(job.tasks[t].shown) + ": " +
                                 results[j][t]);
      }
      problems.insert(problems.end(), job.problems.begin(), job.problems.end());
    }
    jobs_.clear();
    return problems;
  }

 private:
  FolderTree tree_;
  const PkunzipOptions& options_;
  std::set<std::string> files_,
      folders_;  // planned so far: upper-cased paths, '/' between components
  std::vector<std::unique_ptr<ArchiveJob>> jobs_;
};

bool LooksLikeFolder(const std::string& arg, const Dos& dos) {
  if (!arg.empty() && (arg.back() == '\\' || arg.back() == '/' || arg.back() == ':')) return true;
  if (arg.find_first_of("*?") != std::string::npos) return false;
  try {
    struct stat st {};
    const std::string host = dos.HostPath(arg, Lookup::Existing);
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  } catch (const RunError&) {
    return false;
  }
}

}  // namespace

int RunPkunzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out,
               std::ostream& err) {
  PkunzipOptions o;
  if (!SplitOptions(
          args, "pkunzip", [&o](const std::string& t) { return ApplyOption(t, o); }, o.positional,
          err)) {
    return 2;
  }
  if (o.positional.empty()) {
    err << "pkunzip: usage: pkunzip [-d] [-o] ARCHIVE... [DESTINATION]\n";
    return 2;
  }
  std::string dest = ".";
  if (o.positional.size() >= 2 && LooksLikeFolder(o.positional.back(), dos)) {
    dest = o.positional.back();
    o.positional.pop_back();
  }
  std::string destHost;
  try {
    destHost = dos.HostPath(dest, Lookup::Existing);
  } catch (const RunError& e) {
    err << "pkunzip: " << Shown(dos.FullDosPath(dest)) << ": destination not found\n";
    return 1;
  }

  std::vector<std::string> problems;  // one line each, without the "pkunzip: " prefix
  auto report = [&](const std::vector<std::string>& lines) {
    for (const auto& l : lines) err << "pkunzip: " << l << "\n";
    problems.insert(problems.end(), lines.begin(), lines.end());
  };
  std::unique_ptr<Batch> batch;
  auto newBatch = [&]() -> bool {
    const int rootFd = ::open(destHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
      report({"cannot open the destination: " + std::string(std::strerror(errno))});
      return false;
    }
    batch = std::make_unique<Batch>(rootFd, o);
    return true;
  };
  if (!newBatch()) return 1;
  std::size_t archives = 0;
  for (const auto& spec0 : o.positional) {
    const std::string spec = WithZipExtension(spec0);
    std::vector<FoundFile> found;
    if (spec.find_first_of("*?") != std::string::npos) {
      found = dos.Find(spec);
      found.erase(std::remove_if(found.begin(), found.end(),
                                 [](const FoundFile& f) {
                                   return f.name.find(".kxtmp.") != std::string::npos;
                                 }),
                  found.end());
      std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
        return UpperAscii(a.name) < UpperAscii(b.name);
      });
    } else {
      try {
        FoundFile f;
        f.hostPath = dos.HostPath(spec, Lookup::Existing);
        f.dosPath = dos.FullDosPath(spec);
        found.push_back(f);
      } catch (const RunError&) {
      }
    }
    if (found.empty()) {
      report(batch->Run(out));
      report({Shown(dos.FullDosPath(spec)) + ": archive not found"});
      continue;
    }
    for (const auto& f : found) {
      ++archives;
      auto job = std::make_unique<ArchiveJob>();
      job->host = f.hostPath;
      job->shown = Shown(f.dosPath);
      try {
        job->main.emplace(job->host);
        job->catalog = job->main->Catalog();
      } catch (const ArchiveError& e) {
        report(batch->Run(out));
        report({job->shown + ": not a valid archive: " + e.what()});
        continue;
      }
      if (!batch->Add(job)) {
        report(batch->Run(out));
        if (!newBatch()) return 1;
        batch->Add(job);  // a fresh batch takes any archive
      }
    }
  }
  report(batch->Run(out));
  if (!problems.empty()) {
    // The last line stands alone: callers may keep only it.
    err << "pkunzip: " << problems.size() << (problems.size() == 1 ? " problem" : " problems")
        << " in " << archives << (archives == 1 ? " archive" : " archives")
        << "; first: " << problems.front() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kx::zip
