// Arbitrary bytes as an archive that pkunzip extracts with its folders
// (pkunzip -d -o -j1 C:\IN.ZIP C:\OUT\). Whatever the archive holds, pkunzip
// must end with status 0 or 1 and leave everything it writes inside the
// destination, with no link and no temporary among it; a file and a folder
// beside the destination, with a file in it, are left as they were.
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/commands.h"
#include "platform/os/dos.h"
#include "require.h"

namespace fs = std::filesystem;

namespace {

// A folder of this process's own under the temporary folder, holding one
// drive C: per input. libFuzzer calls with no context, so it lives as long
// as the process and is removed at its exit.
struct WorkFolder {
  fs::path path;
  WorkFolder() {
    std::string name = (fs::temp_directory_path() / "kxfuzz-pkunzip.XXXXXX").string();
    KX_REQUIRE(::mkdtemp(name.data()) != nullptr);
    path = name;
  }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& Work() {
  static const WorkFolder work;
  return work.path;
}

// Every name under `folder`, relative to it; links are not followed.
std::vector<fs::path> Tree(const fs::path& folder) {
  std::vector<fs::path> names;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    KX_REQUIRE(!it->is_symlink());
    names.push_back(fs::relative(it->path(), folder));
  }
  return names;
}

// The sentinels beside the destination, and what they hold.
constexpr const char* kSentinelText = "KORVAX sentinel\r\n";
const fs::path kSentinels[] = {"KEEP.TXT", fs::path("KEEP") / "KEEP.TXT"};

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  KX_REQUIRE(out.good());
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether a name under the work folder is the drive, its archive, a
// sentinel, or the destination or something in it.
bool Expected(const fs::path& name) {
  auto part = name.begin();
  if (part == name.end() || *part != "C") return false;
  if (++part == name.end()) return true;
  const fs::path rest = name.lexically_relative("C");
  if (rest == "IN.ZIP" || rest == "KEEP" || rest == kSentinels[0] || rest == kSentinels[1])
    return true;
  return *part == "OUT";
}

// Whether a file left behind is a temporary of the program's own: named
// "." + its target + ".kxtmp." + a slot number, and not an entry the run
// reported writing under that name (an archive may name a file so).
bool LeftTemporary(const std::string& leaf, const std::string& out) {
  const std::size_t mark = leaf.rfind(".kxtmp.");
  if (leaf.empty() || leaf[0] != '.' || mark == std::string::npos) return false;
  const std::string slot = leaf.substr(mark + 7);
  if (slot.empty() || slot.find_first_not_of("0123456789") != std::string::npos) return false;
  return out.find("/" + leaf + "\n") == std::string::npos &&
         out.find("Inflating: " + leaf + "\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A small archive can claim, and a bzip2 one even hold, gigabytes: files
  // are capped, and a write past the cap fails instead of ending the run.
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit cap{64u << 20, 64u << 20};
  KX_REQUIRE(::setrlimit(RLIMIT_FSIZE, &cap) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path drive = Work() / "C";
  fs::create_directories(drive / "OUT");
  fs::create_directories(drive / "KEEP");
  for (const fs::path& sentinel : kSentinels) WriteText(drive / sentinel, kSentinelText);
  {
    std::ofstream zip(drive / "IN.ZIP", std::ios::binary);
    zip.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    KX_REQUIRE(zip.good());
  }
  std::array<std::string, 26> roots{};
  roots['C' - 'A'] = drive.string();
  const kx::Dos dos(roots, 'C');
  std::ostringstream out, err;
  int status = 1;
  try {
    status = kx::zip::RunPkunzip({"-d", "-o", "-j1", "C:\\IN.ZIP", "C:\\OUT\\"}, dos, out, err);
  } catch (const std::exception&) {
    // The program's main reports these as a failure (status 1).
  }
  KX_REQUIRE(status == 0 || status == 1);

  for (const fs::path& name : Tree(Work())) {
    KX_REQUIRE(Expected(name));
    KX_REQUIRE(!LeftTemporary(name.filename().string(), out.str()));
  }
  for (const fs::path& sentinel : kSentinels) {
    KX_REQUIRE(fs::is_regular_file(fs::symlink_status(drive / sentinel)));
    KX_REQUIRE(ReadText(drive / sentinel) == kSentinelText);
  }
  fs::remove_all(drive);
  return 0;
}
