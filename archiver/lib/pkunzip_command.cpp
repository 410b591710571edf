// pkunzip [options] ARCHIVE... [DESTINATION]
//   -d   recreate the stored folders (without it every file goes into the
//        destination itself)
//   -o   overwrite existing files without asking (without it they are kept)
//   -jN  use N extraction threads (default: every usable processor)
// An archive may be a wildcard (A:\*.ZIP): every match, in name order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/archive_reader.h"
#include "lib/archive_writer.h"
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

std::string Shown(const std::string& cp437) { return Cp437NameToUtf8(cp437); }

std::string WithZipExtension(const std::string& name) {
  const auto sep = name.find_last_of("\\/:");
  const std::string last = sep == std::string::npos ? name : name.substr(sep + 1);
  return last.find('.') == std::string::npos ? name + ".ZIP" : name;
}

bool ApplyOption(std::string t, PkunzipOptions& o) {
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "d") o.folders = true;
  else if (t == "o") o.overwrite = true;
  else if (t == "do" || t == "od") o.folders = o.overwrite = true;
  else if (t.size() >= 2 && t.size() <= 5 && t[0] == 'j' &&
           std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    o.threads = static_cast<unsigned>(std::stoi(t.substr(1)));
  else return false;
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
  if (name.find(':') != std::string::npos) return {{}, {}, "refused: drive letter or colon in the name"};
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
      if (S_ISLNK(st.st_mode)) return {-1, {}, "refused: the path goes through a symbolic link (" + actual + ")"};
      if (!S_ISDIR(st.st_mode)) return {-1, {}, "refused: " + actual + " is not a folder"};
      const int fd = ::openat(parent.fd, actual.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
  std::string hostName;     // the final name in that folder
  std::string shown;        // the stored name, for messages
  std::optional<mode_t> keepMode;
};

// Extracts one entry under a temporary name and renames it into place once
// its CRC and size check out. Returns an empty string or the failure.
std::string ExtractOne(::zip* za, const CatalogEntry& e, const FileTask& t, unsigned serial) {
  const std::string temp = "." + t.hostName.substr(0, 180) + ".kxtmp." + std::to_string(::getpid()) + "." +
                           std::to_string(serial);
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (zf == nullptr) return std::string("cannot read the entry: ") + zip_strerror(za);
  const int fd = ::openat(t.dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    zip_fclose(zf);
    return std::string("cannot create a file: ") + std::strerror(errno);
  }
  std::string failure;
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t total = 0;
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      failure = std::string("damaged: ") + zip_file_strerror(zf);
      break;
    }
    if (n == 0) break;
    crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    total += static_cast<std::uint64_t>(n);
    const std::uint8_t* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0 && failure.empty()) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failure = std::string("write failed: ") + std::strerror(w < 0 ? errno : ENOSPC);
      else {
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    if (!failure.empty()) break;
  }
  zip_fclose(zf);
  if (failure.empty() && (total != e.record.size || crc != e.record.crc)) failure = "damaged: CRC or size mismatch";
  if (failure.empty()) {
    if (t.keepMode) ::fchmod(fd, *t.keepMode);
    const struct timespec times[2] = {{e.record.mtime, 0}, {e.record.mtime, 0}};
    ::futimens(fd, times);
  }
  if (::close(fd) != 0 && failure.empty()) failure = std::string("write failed: ") + std::strerror(errno);
  if (failure.empty() && ::renameat(t.dirFd, temp.c_str(), t.dirFd, t.hostName.c_str()) != 0) {
    failure = std::string("cannot put the file in place: ") + std::strerror(errno);
  }
  if (!failure.empty()) ::unlinkat(t.dirFd, temp.c_str(), 0);
  return failure;
}

// Extracts one archive; returns the number of failed or refused entries.
int ExtractArchive(const std::string& host, const std::string& shownArchive, const std::string& destHost,
                   const PkunzipOptions& o, std::ostream& out, std::ostream& err) {
  std::optional<ArchiveHandle> main;
  std::vector<CatalogEntry> catalog;
  try {
    main.emplace(host);
    catalog = main->Catalog();
  } catch (const ArchiveError& e) {
    err << "pkunzip: " << shownArchive << ": not a valid archive: " << e.what() << "\n";
    return 1;
  }
  const int rootFd = ::open(destHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    err << "pkunzip: cannot open the destination: " << std::strerror(errno) << "\n";
    return 1;
  }
  FolderTree tree(rootFd);
  int failures = 0;
  auto report = [&](const std::string& name, const std::string& why) {
    err << "pkunzip: " << shownArchive << ": " << Shown(name) << ": " << why << "\n";
    ++failures;
  };

  std::vector<FileTask> tasks;
  std::set<std::string> seen;
  out << "Archive: " << shownArchive << "\n";
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const CatalogEntry& e = catalog[i];
    const EntryPath p = CheckName(e, o.folders);
    if (!p.refusal.empty()) {
      report(e.record.name, p.refusal);
      continue;
    }
    if (p.file.empty() && !o.folders) continue;  // a folder entry without -d
    std::string key;
    for (const auto& f : p.folders) key += UpperAscii(f) + "/";
    key += UpperAscii(p.file);
    if (!seen.insert(key).second) {
      report(e.record.name, "refused: the same name appears earlier in the archive");
      continue;
    }
    const auto folder = tree.Resolve(p.folders);
    if (!folder.refusal.empty()) {
      report(e.record.name, folder.refusal);
      continue;
    }
    if (p.file.empty()) continue;
    FileTask t{i, folder.fd, Cp437NameToUtf8(p.file), e.record.name, std::nullopt};
    if (auto existing = tree.Existing(folder.key, p.file)) {
      struct stat st {};
      if (::fstatat(folder.fd, existing->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
          report(e.record.name, "refused: a folder of that name exists");
          continue;
        }
        if (!o.overwrite) {
          out << "  Skipping: " << Shown(e.record.name) << " (exists)\n";
          continue;
        }
        if (S_ISREG(st.st_mode)) t.keepMode = st.st_mode & 07777;
      }
      t.hostName = *existing;  // replaced under the name it has (a link is replaced, not followed)
    }
    tasks.push_back(std::move(t));
  }

  // The largest entries first, so that no single one sets the wall time last.
  std::sort(tasks.begin(), tasks.end(), [&](const FileTask& a, const FileTask& b) {
    return catalog[a.entry].record.compressedSize > catalog[b.entry].record.compressedSize;
  });
  std::vector<std::string> results(tasks.size());
  std::atomic<std::size_t> next{0};
  std::mutex openLock;
  auto work = [&](bool useMain) {
    std::optional<ArchiveHandle> own;
    ::zip* za = main->get();
    if (!useMain) {
      std::lock_guard lock(openLock);
      try {
        own.emplace(host);
        za = own->get();
      } catch (const ArchiveError& e) {
        za = nullptr;
      }
    }
    for (std::size_t t; (t = next.fetch_add(1)) < tasks.size();) {
      results[t] = za == nullptr ? "cannot reopen the archive" : ExtractOne(za, catalog[tasks[t].entry], tasks[t], static_cast<unsigned>(t));
    }
  };
  const unsigned threads = std::max(1u, std::min<unsigned>(o.threads ? o.threads : UsableCpus(),
                                                           static_cast<unsigned>(tasks.size())));
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < threads; ++w) pool.emplace_back(work, false);
  work(true);
  for (auto& th : pool) th.join();
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    if (results[t].empty()) out << " Inflating: " << Shown(tasks[t].shown) << "\n";
    else report(tasks[t].shown, results[t]);
  }
  return failures;
}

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

int RunPkunzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out, std::ostream& err) {
  PkunzipOptions o;
  for (const auto& a : args) {
    const bool dash = a.size() > 1 && a[0] == '-';
    const bool slash = a.size() > 1 && a[0] == '/' && a.size() <= 5;
    if ((dash || slash) && ApplyOption(a.substr(1), o)) continue;
    if (dash) {
      err << "pkunzip: unknown option " << Shown(a) << "\n";
      return 2;
    }
    o.positional.push_back(a);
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

  int failures = 0;
  std::size_t archives = 0;
  for (const auto& spec0 : o.positional) {
    const std::string spec = WithZipExtension(spec0);
    std::vector<FoundFile> found;
    if (spec.find_first_of("*?") != std::string::npos) {
      found = dos.Find(spec);
      found.erase(std::remove_if(found.begin(), found.end(),
                                 [](const FoundFile& f) { return f.name.find(".kxtmp.") != std::string::npos; }),
                  found.end());
      std::sort(found.begin(), found.end(),
                [](const FoundFile& a, const FoundFile& b) { return UpperAscii(a.name) < UpperAscii(b.name); });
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
      err << "pkunzip: " << Shown(dos.FullDosPath(spec)) << ": archive not found\n";
      ++failures;
      continue;
    }
    for (const auto& f : found) {
      ++archives;
      failures += ExtractArchive(f.hostPath, Shown(f.dosPath), destHost, o, out, err);
    }
  }
  if (failures > 0) {
    err << "pkunzip: " << failures << (failures == 1 ? " problem" : " problems") << " in " << archives
        << (archives == 1 ? " archive" : " archives") << ", see above\n";
    return 1;
  }
  return 0;
}

}  // namespace kx::zip
