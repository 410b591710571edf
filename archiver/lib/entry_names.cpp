#include "lib/entry_names.h"

#include <algorithm>
#include <string_view>

#include "platform/cp437.h"

namespace kx::zip {
namespace {

// Why a name's bytes are refused, if they are.
Result<> CheckCharacters(const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return Failure{"refused: control character in the name"};
    if (std::string_view("*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return Failure{"refused: character not allowed in a DOS name"};
  }
  return {};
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

}  // namespace

Result<EntryPath> CheckName(const CatalogEntry& e, bool keepFolders) {
  std::string name = e.record.utf8 ? Utf8ToCp437(e.record.name) : e.record.name;
  if (e.link) return Failure{"refused: a link or special file"};
  if (e.encrypted) return Failure{"skipped: encrypted entries are not supported"};
  if (auto checked = CheckCharacters(name); !checked) return checked.failure();
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty()) return Failure{"refused: empty name"};
  if (name.front() == '/') return Failure{"refused: absolute path"};
  if (name.find(':') != std::string::npos)
    return Failure{"refused: drive letter or colon in the name"};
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
