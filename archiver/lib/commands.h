// The two archiver programs as functions of their arguments (code page 437
// text, without the program name), with the DOS drive map given.
#pragma once

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/archive_writer.h"
#include "lib/listing.h"
#include "platform/os/cp437.h"
#include "platform/os/dos.h"
#include "platform/os/safe_text.h"

namespace kx::zip {

// Exit statuses: 0 success, 1 a failure or refused entry, 2 a bad command line.
int RunPkzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out,
             std::ostream& err);
// pkzip with a callback where its workers read the files (tests).
int RunPkzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out,
             std::ostream& err, const ReadHook& readHook);
// pkunzip's arguments are host text (UTF-8 as typed): it turns the DOS
// paths into code page 437 itself and keeps the entry names as given.
int RunPkunzip(const std::vector<std::string>& args, const Dos& dos, std::ostream& out,
               std::ostream& err);

// Options are taken in either letter case.
inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A count with its noun: "1 file", "3 files".
inline std::string Counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// An archive name gets ".ZIP" when its last component has no extension.
inline std::string WithZipExtension(const std::string& name) {
  const auto sep = name.find_last_of("\\/:");
  const std::string last = sep == std::string::npos ? name : name.substr(sep + 1);
  return last.find('.') == std::string::npos ? name + ".ZIP" : name;
}

// A code page 437 name as a message on the host shows it, and a host name
// (UTF-8 or any bytes): control characters and bytes that are not UTF-8
// escaped (SafeText), so that no message carries a raw control byte. Every
// name either program prints goes through one of these.
inline std::string ShownHost(std::string_view host) { return SafeText(host, TextEncoding::kUtf8); }
inline std::string Shown(const std::string& cp437) { return ShownHost(Cp437NameToUtf8(cp437)); }

// Takes the options out of the arguments: "-x", or "/x" of at most four
// letters, which `apply` (given the text after the prefix) knows or not. The
// other arguments are appended to `rest` in order. An unknown "-" option is
// reported on `err` and makes the result false.
template <typename Apply>
bool SplitOptions(const std::vector<std::string>& args, const char* program, Apply apply,
                  std::vector<std::string>& rest, std::ostream& err) {
  for (const auto& a : args) {
    const bool dash = a.size() > 1 && a[0] == '-';
    const bool slash = a.size() > 1 && a[0] == '/' && a.size() <= 5;
    if ((dash || slash) && apply(a.substr(1))) continue;
    if (dash) {
      err << program << ": unknown option " << Shown(a) << "\n";
      return false;
    }
    rest.push_back(a);
  }
  return true;
}

// How a program takes its arguments: turned from the host's UTF-8 into
// code page 437 (DOS paths), or as the host gave them.
enum class ArgumentText { kCp437, kHost };

// The shared main of both programs: the arguments as `text` says, the drive
// map from the environment. A lone first argument
// "--help" prints `usage` (a few lines ending in a line break) and
// "--version" the program's name and version, both on standard output with
// status 0, before the drive map is read.
int ProgramMain(int argc, char** argv, const char* program, const char* usage,
                int (*run)(const std::vector<std::string>&, const Dos&, std::ostream&,
                           std::ostream&),
                ArgumentText text = ArgumentText::kCp437);

// The libdeflate levels the options stand for, chosen by measurement on the
// benchmark tree (bench/README.md). -ex compresses files up to
// kSmallFileMax with near-optimal parsing (level 10), which is cheap on
// small files and gains most there, and larger files with level 7, which
// on large logs and record files is as small as levels 8 and 9 at half
// their time; together they come out smaller than Info-ZIP's zip -9.
inline constexpr int kLevelMaximum = 7;
inline constexpr int kLevelMaximumSmallFiles = 10;
inline constexpr std::uint64_t kSmallFileMax = 1u << 20;
inline constexpr int kLevelNormal = 6;

// -eb compresses with bzip2, which on the benchmark tree makes archives
// about 40% smaller than zip -9's (block sorting finds the repeats of
// records and log lines far better than deflate's 32 KiB window), at about
// a third of deflate level 12's CPU time. Files of up to kBestDeflateMax
// bytes come out smaller with deflate and take level 9.
inline constexpr std::uint64_t kBestDeflateMax = 2047;
inline constexpr int kLevelBestSmallFiles = 9;

}  // namespace kx::zip
