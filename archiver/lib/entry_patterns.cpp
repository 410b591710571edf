#include "lib/entry_patterns.h"

#include <locale.h>
#include <wctype.h>

#include <string>

#include "lib/commands.h"
#include "lib/listing.h"
#include "platform/os/utf8.h"

namespace kx::zip {
namespace {

// Upper case of one character by the Unicode tables of the C.UTF-8 locale
// (looked up once, never changed), or by ASCII alone where that locale is
// missing.
char32_t Folded(char32_t c) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 != static_cast<locale_t>(0)) {
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), utf8));
  }
  return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c;
}

// The folders and name of a path, each folded; a byte that is not UTF-8
// stands for itself (as a code point no character has).
std::vector<std::u32string> FoldedParts(std::string_view path) {
  std::vector<std::u32string> parts(1);
  for (std::size_t i = 0; i < path.size();) {
    char32_t c = 0;
    std::size_t n = Utf8SequenceAt(path, i, c);
    if (n == 0) {
      c = 0x110000 + static_cast<unsigned char>(path[i]);
      n = 1;
    }
    i += n;
    if (c == U'/' || c == U'\\') {
      if (!parts.back().empty()) parts.emplace_back();
    } else {
      parts.back() += Folded(c);
    }
  }
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

// One part (name or extension) by the DOS rules: '*' matches the rest, '?'
// one character or nothing at the end.
bool MatchPart(std::u32string_view pat, std::u32string_view name) {
  std::size_t i = 0;
  for (const char32_t pc : pat) {
    if (pc == U'*') return true;
    if (pc == U'?') {
      if (i < name.size()) ++i;
      continue;
    }
    if (i >= name.size() || pc != name[i]) return false;
    ++i;
  }
  return i == name.size();
}

// One folder's name: name and extension split at the last dot.
bool MatchName(std::u32string_view pat, std::u32string_view name) {
  const auto split = [](std::u32string_view s, std::u32string_view& base,
                        std::u32string_view& ext) {
    const std::size_t dot = s.rfind(U'.');
    base = dot == std::u32string_view::npos ? s : s.substr(0, dot);
    ext = dot == std::u32string_view::npos ? std::u32string_view() : s.substr(dot + 1);
  };
  std::u32string_view pb, pe, nb, ne;
  split(pat, pb, pe);
  split(name, nb, ne);
  return MatchPart(pb, nb) && MatchPart(pe, ne);
}

}  // namespace

bool MatchesEntryPattern(std::string_view pattern, std::string_view shownName) {
  const std::vector<std::u32string> pat = FoldedParts(pattern);
  const std::vector<std::u32string> name = FoldedParts(shownName);
  if (pat.empty() || pat.size() != name.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (!MatchName(pat[i], name[i])) return false;
  }
  return true;
}

EntryPatterns::EntryPatterns(std::vector<std::string> names)
    : names_(std::move(names)), matched_(names_.size(), false) {}

bool EntryPatterns::Select(const CatalogEntry& e) {
  if (names_.empty()) return true;
  const std::string shown = ShownEntryName(e);
  bool any = false;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (MatchesEntryPattern(names_[i], shown)) any = matched_[i] = true;
  }
  return any;
}

std::vector<std::string> EntryPatterns::Unmatched() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!matched_[i]) out.push_back(names_[i]);
  }
  return out;
}

bool ReportUnmatched(const EntryPatterns& names, std::size_t archives, std::ostream& err) {
  const std::vector<std::string> unmatched = names.Unmatched();
  if (unmatched.empty()) return false;
  const std::string why = ": no entry matches this name";
  for (const std::string& name : unmatched) err << "pkunzip: " << ShownHost(name) << why << "\n";
  err << "pkunzip: " << Counted(unmatched.size(), "problem", "problems") << " in "
      << Counted(archives, "archive", "archives") << "; first: " << ShownHost(unmatched.front())
      << why << "\n";
  return true;
}

}  // namespace kx::zip
