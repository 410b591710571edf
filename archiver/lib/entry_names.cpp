/*
 * Converts names both ways between host paths and zip entries. For writing, EncodeName settles the
 * name field first and the extra fields after it, since the Unicode path field holds a CRC of the
 * finished name. For reading, UnicodePathOf accepts such a field only while that CRC fits,
 * HostPathOf picks one of the names an entry carries, and CheckName splits the pick into folders
 * and file or refuses it. No state is kept between calls.
 */
#include "lib/entry_names.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/os/cp437.h"
#include "platform/os/utf8.h"

namespace kx::zip {
namespace {

// Control characters (C0, DEL, C1) and those DOS forbids in a name.
bool NeedsStandIn(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  // The range test must come before the cast: U+013A cut to a char would be 0x3A, a colon.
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
    // At the last component find gives npos, which min turns into the path's size. "a/" leaves an
    // empty last part and is rejected.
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
  // Runs one step past the end so that the last component is stored by the same branch: "a//./b"
  // gives "a" and "b". A leading '/' would vanish here, so callers must test for it first.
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

// Whether every byte of `path` is UTF-8 and no character a control one.
bool PlainUtf8(const std::string& path) {
  for (std::size_t i = 0; i < path.size();) {
    char32_t cp = 0;
    const std::size_t n = Utf8SequenceAt(path, i, cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    i += n;
  }
  return true;
}

// Whether a host name stays inside its folder for a reader that takes a
// backslash for a separator as well: no empty, "." or ".." component and
// no drive letter.
bool InsideForEveryReader(const std::string& path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == ".." || (part.size() >= 2 && part[1] == ':'))
      return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

std::uint32_t Crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::vector<std::uint8_t> UnicodePathField(const std::string& stored, const std::string& host) {
  std::vector<std::uint8_t> f;
  Put16(f, kExtraUnicodePath);
  // The 5 counts the version byte and the four CRC bytes ahead of the name.
  Put16(f, static_cast<std::uint16_t>(5 + host.size()));
  f.push_back(1);
  Put32(f, Crc(stored));
  f.insert(f.end(), host.begin(), host.end());
  return f;
}

}  // namespace

std::optional<std::string> UnicodePathOf(const std::uint8_t* data, std::size_t size,
                                         const std::string& stored) {
  // The size test comes first because the version and CRC reads need five bytes. A CRC that
  // differs means the name field is not the one this field was made for.
  if (size < 5 || data[0] != 1 || GetLe(data + 1, 4) != Crc(stored)) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(data) + 5, size - 5);
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = Utf8SequenceAt(name, i, cp);
    if (n == 0) return std::nullopt;
    i += n;
  }
  return name;
}

StoredName EncodeName(const std::string& hostPath) {
  StoredName s;
  std::string shown;
  bool standIn = false;
  for (std::size_t i = 0; i < hostPath.size();) {
    char32_t cp = 0;
    const std::size_t n = hostPath[i] == '/' ? 1 : Utf8SequenceAt(hostPath, i, cp);
    // For '/' cp stays 0, which would pass for a control character, hence the separate test. A
    // byte that is not UTF-8 has n == 0 and still advances by one.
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
  // Only a lossless round trip proves that code page 437 holds the whole name.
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
  const bool ascii = std::all_of(s.name.begin(), s.name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Host path "a\b" is stored as "a%5Cb" and gets the field; "..\b" does not, as a
  // backslash-splitting reader would leave the folder.
  const bool unicode =
      standIn ? PlainUtf8(hostPath) && InsideForEveryReader(hostPath) : !s.utf8 && !ascii;
  if (unicode) s.unicode = UnicodePathField(s.name, hostPath);
  return s;
}

EntryHostPath HostPathOf(const CatalogEntry& e) {
  // An invalid exact name is passed over, not refused; the next name then counts as inexact.
  if (e.hostName && ValidExactPath(*e.hostName)) return {*e.hostName, true};
  if (e.unicodeName) return {*e.unicodeName, false};
  return {e.record.utf8 ? e.record.name : Cp437NameToUtf8(e.record.name), false};
}

Result<EntryPath> CheckName(const CatalogEntry& e, bool keepFolders) {
  if (e.link) return Failure{"refused: a link or special file"};
  if (e.encrypted) return Failure{"skipped: encrypted entries are not supported"};
  EntryHostPath host = HostPathOf(e);
  std::string& name = host.path;
  if (name.find('\0') != std::string::npos) return Failure{"refused: NUL byte in the name"};
  // Must precede the checks below: "\x" becomes "/x" and "..\x" becomes "../x", and both are then
  // refused.
  if (!host.exact) {
    std::replace(name.begin(), name.end(), '\\', '/');
    if (StartsWithDrive(name)) return Failure{"refused: drive letter in the name"};
  }
  if (name.empty()) return Failure{"refused: empty name"};
  if (name.front() == '/') return Failure{"refused: absolute path"};
  auto parts = Components(name);
  if (!parts) return parts.failure();
  // Reached by names such as "./", whose components are all dropped.
  if (parts->empty()) return Failure{"refused: empty name"};
  EntryPath p;
  if (!e.directory) {
    p.file = parts->back();
    parts->pop_back();
  }
  // The split has already refused "..", even when the folders are discarded here.
  if (keepFolders) p.folders = std::move(*parts);
  const auto tooLong = [](const std::string& part) { return part.size() > kLongestHostName; };
  if (tooLong(p.file) || std::any_of(p.folders.begin(), p.folders.end(), tooLong))
    return Failure{"refused: a name of over " + std::to_string(kLongestHostName) +
                   " bytes, which no Linux file system holds"};
  return p;
}

}  // namespace kx::zip
