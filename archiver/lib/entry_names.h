// Entry names: how pkzip stores a host path as an entry name, and the
// checks a stored name passes before pkunzip writes anything for it.
//
// A file's path (host bytes, '/' between the components) is stored
//   - in code page 437, as DOS archivers store names, when every character
//     has a form there and none is a control character or one that DOS
//     forbids in names (\ / : * ? " < > |, '/' only between components);
//   - otherwise, when it is valid UTF-8 free of those characters, in UTF-8
//     with the ZIP UTF-8 flag (general purpose bit 11);
//   - otherwise (bytes that are not UTF-8, a control or forbidden
//     character) under a stand-in name in which each such byte is written
//     "%XX" (a backslash is "%5C", never a separator), in code page 437 or
//     UTF-8 as above, plus the extra field kExtraHostName (zip_records.h)
//     in the central record holding the exact host bytes of the path.
// Other readers list and extract the stand-in, which names a file inside
// its folder for any of them; pkunzip takes the exact path from the field
// when it is valid (relative, no empty, "." or ".." component, no NUL).
//
// A name stored in code page 437 that is not plain ASCII, and a stand-in
// for a name that is UTF-8 without control characters and that stays
// inside its folder even where a backslash separates folders, also carry
// Info-ZIP's Unicode path field (kExtraUnicodePath) in both headers with
// the host name, which Info-ZIP's unzip, 7-Zip and libarchive write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/archive_reader.h"
#include "lib/failure.h"

namespace kx::zip {

// An entry name as it is written.
struct StoredName {
  std::string name;                   // the name field's bytes
  bool utf8 = false;                  // general purpose bit 11
  std::vector<std::uint8_t> extra;    // the kExtraHostName field, whole, or none
  std::vector<std::uint8_t> unicode;  // the kExtraUnicodePath field, whole, or none
};

// The host name of a Unicode path field's data when the field is of
// version 1, its CRC is that of `stored` and the name is UTF-8.
std::optional<std::string> UnicodePathOf(const std::uint8_t* data, std::size_t size,
                                         const std::string& stored);

// How a relative host path ('/' between components) is stored.
StoredName EncodeName(const std::string& hostPath);

// The host path an entry names before any check: its exact host name when
// that is valid, otherwise its Unicode path, otherwise its stored name as
// host text (UTF-8 as it is, code page 437 turned into UTF-8). `exact` says which; in a stored name
// a backslash separates folders, in an exact one it is part of a name.
struct EntryHostPath {
  std::string path;
  bool exact = false;
};
EntryHostPath HostPathOf(const CatalogEntry& e);

// The folders and file name an entry is extracted to, as host names.
struct EntryPath {
  std::vector<std::string> folders;
  std::string file;  // empty for a folder entry
};

// The longest name of one component that Linux file systems hold (NAME_MAX).
inline constexpr std::size_t kLongestHostName = 255;

// Where an entry goes below the destination (its folders only with
// `keepFolders`), or why it is refused: links and special files, encrypted
// entries, absolute paths, drive letters, "..", NUL bytes and components
// longer than kLongestHostName bytes. Control and wildcard characters are
// taken: the host allows them.
Result<EntryPath> CheckName(const CatalogEntry& e, bool keepFolders);

}  // namespace kx::zip
