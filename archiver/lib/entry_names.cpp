#include "lib/entry_names.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/os/cp437.h"
#include "platform/os/utf8.h"

namespace kx::zip {
namespace {

// Control characters (C0, DEL, C1) and those DOS forbids in a name.
bool NeedsStandIn(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  return c < 0x80 &&
         std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendPercent(std::string& out, unsigned char c) {
  char b[4];
  std::snprintf(b, sizeof b, "%%%02X", c);
  out += b;
}

// Whether an exact host path may be used: relative, with no empty, "." or
// ".." component and no NUL byte.
bool ValidExactPath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// The components of a relative name ('/' between them), without empty and
// "." ones.
Result<std::vector<std::string>> Components(const std::string& name) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (cur == "..") return Failure{"refused: '..' in the path"};
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur += name[i];
    }
  }
  return parts;
}

bool StartsWithDrive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

}  // namespace

StoredName EncodeName(const std::string& hostPath) {
  StoredName s;
  std::string shown;
  bool standIn = false;
  for (std::size_t i = 0; i < hostPath.size();) {
    char32_t cp = 0;
    const std::size_t n = hostPath[i] == '/' ? 1 : Utf8SequenceAt(hostPath, i, cp);
    if (n == 0 || (hostPath[i] != '/' && NeedsStandIn(cp))) {
      for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k)
        AppendPercent(shown, static_cast<unsigned char>(hostPath[i + k]));
      standIn = true;
    } else {
      shown.append(hostPath, i, n);
    }
    i += std::max<std::size_t>(n, 1);
  }
  std::string cp437 = Utf8ToCp437(shown);
  if (Cp437NameToUtf8(cp437) == shown) {
    s.name = std::move(cp437);
  } else {
    s.name = std::move(shown);
    s.utf8 = true;
  }
  if (standIn) {
    Put16(s.extra, kExtraHostName);
    Put16(s.extra, static_cast<std::uint16_t>(hostPath.size()));
    s.extra.insert(s.extra.end(), hostPath.begin(), hostPath.end());
  }
  return s;
}

EntryHostPath HostPathOf(const CatalogEntry& e) {
  if (e.hostName && ValidExactPath(*e.hostName)) return {*e.hostName, true};
  return {e.record.utf8 ? e.record.name : Cp437NameToUtf8(e.record.name), false};
}

Result<EntryPath> CheckName(const CatalogEntry& e, bool keepFolders) {
  if (e.link) return Failure{"refused: a link or special file"};
  if (e.encrypted) return Failure{"skipped: encrypted entries are not supported"};
  EntryHostPath host = HostPathOf(e);
  std::string& name = host.path;
  if (name.find('\0') != std::string::npos) return Failure{"refused: NUL byte in the name"};
  if (!host.exact) {
    std::replace(name.begin(), name.end(), '\\', '/');
    if (StartsWithDrive(name)) return Failure{"refused: drive letter in the name"};
  }
  if (name.empty()) return Failure{"refused: empty name"};
  if (name.front() == '/') return Failure{"refused: absolute path"};
  auto parts = Components(name);
  if (!parts) return parts.failure();
  if (parts->empty()) return Failure{"refused: empty name"};
  EntryPath p;
  if (!e.directory) {
    p.file = parts->back();
    parts->pop_back();
  }
  if (keepFolders) p.folders = std::move(*parts);
  return p;
}

}  // namespace kx::zip
