// The lines that the archivers write to standard error for KXVAULT to read,
// written and read through the functions here only, so that the writer and
// the reader cannot drift apart.
//
// A note tells, it does not complain: "<program>: note: <text>". Two notes
// carry something KXVAULT acts on:
//   pkzip: note: N files not in ARCHIVE (freshen adds no files)   ("1 file")
//   pkunzip: note: FILE is open in process PID (COMMAND); restart it to see
//   the restored file
// The names in them are already shown (escaped) by the writer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kx {

inline constexpr std::string_view kNoteMark = ": note: ";

// "<program>: note: <text>".
inline std::string NoteLine(std::string_view program, std::string_view text) {
  return std::string(program) + std::string(kNoteMark) + std::string(text);
}

// Whether a line is a note: a program name without blanks, then the mark.
inline bool IsNoteLine(std::string_view line) {
  const std::size_t colon = line.find(kNoteMark);
  return colon != std::string_view::npos && colon > 0 &&
         line.substr(0, colon).find(' ') == std::string_view::npos;
}

inline constexpr std::string_view kFreshenNoteStart = "pkzip: note: ";
inline constexpr std::string_view kFreshenNoteEnd = " (freshen adds no files)";

// pkzip's note of the files found that a freshen does not add.
inline std::string FreshenNote(std::size_t count, std::string_view shownArchive) {
  return std::string(kFreshenNoteStart) + std::to_string(count) +
         (count == 1 ? " file not in " : " files not in ") + std::string(shownArchive) +
         std::string(kFreshenNoteEnd);
}

// What a freshen note says, as written.
struct FreshenNoteParts {
  std::string count;    // the digits as written
  std::string archive;  // the archive as shown, e.g. "D:\CALLERS.ZIP"
};

// The parts of a freshen note; nothing for any other line, or for one whose
// count and "file"/"files" disagree.
inline std::optional<FreshenNoteParts> ParseFreshenNote(std::string_view line) {
  if (!line.starts_with(kFreshenNoteStart) || !line.ends_with(kFreshenNoteEnd)) return std::nullopt;
  std::string_view rest = line.substr(
      kFreshenNoteStart.size(), line.size() - kFreshenNoteStart.size() - kFreshenNoteEnd.size());
  const std::size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
  FreshenNoteParts parts{std::string(rest.substr(0, digits)), {}};
  rest.remove_prefix(digits);
  const std::string_view middle = parts.count == "1" ? " file not in " : " files not in ";
  if (!rest.starts_with(middle)) return std::nullopt;
  rest.remove_prefix(middle.size());
  parts.archive = std::string(rest);
  return parts;
}

inline constexpr std::string_view kHeldOpenMark = " is open in process ";

// pkunzip's note of a restored file that a running process holds open.
inline std::string HeldOpenNote(std::string_view shownFile, long pid,
                                std::string_view shownCommand) {
  return NoteLine("pkunzip", std::string(shownFile) + std::string(kHeldOpenMark) +
                                 std::to_string(pid) + " (" + std::string(shownCommand) +
                                 "); restart it to see the restored file");
}

// Whether a line is that note.
inline bool IsHeldOpenNote(std::string_view line) {
  return IsNoteLine(line) && line.find(kHeldOpenMark) != std::string_view::npos;
}

}  // namespace kx
