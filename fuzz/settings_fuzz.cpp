// Arbitrary bytes as KXVAULT.CFG, read by the program's own settings
// reader through its file channel. The twelve fields must hold the first
// twelve lines exactly as a line ends (at LF, a CR before it dropped, or at
// the end of the file), with nothing after line 12 read; a file of fewer
// lines must stop the read with error 62 and leave the lines before the end
// in place. What was read must come back unchanged when the lines are
// written and read again, and the dialogue's writer must upper-case the
// lines it upper-cases and nothing else.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/session.h"
#include "config/settings_file.h"
#include "platform/os/cp437.h"
#include "platform/os/run_error.h"
#include "require.h"

namespace fs = std::filesystem;

namespace {

// The reader touches no device; every device call would be a fault.
class NoDevices : public kx::Devices {
 public:
  kx::KeyWait WaitKey(std::chrono::milliseconds) override { std::abort(); }
  void Sleep(std::chrono::milliseconds) override { std::abort(); }
  kx::DateTime Now() override { std::abort(); }
  void Tone(double, double) override { std::abort(); }
  void Rest(double) override { std::abort(); }
  void Present(const kx::TextScreen&) override { std::abort(); }
  int DosMajor() override { std::abort(); }
  int DosMinor() override { std::abort(); }
  int DisplayCode() override { std::abort(); }
};

// Drive C: in a folder of this process's own, with C:\KXSAVE. libFuzzer
// calls with no context, so it lives as long as the process.
struct Board {
  fs::path root;
  fs::path config;
  Board() {
    std::string name = (fs::temp_directory_path() / "kxfuzz-settings.XXXXXX").string();
    KX_REQUIRE(::mkdtemp(name.data()) != nullptr);
    root = name;
    fs::create_directories(root / "KXSAVE");
    config = root / "KXSAVE" / "KXVAULT.CFG";
  }
  ~Board() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Board& TheBoard() {
  static const Board board;
  return board;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  KX_REQUIRE(out.good());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lines of `bytes` as a text reader sees them, at most `most`.
std::vector<std::string> Lines(std::string_view bytes, std::size_t most) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size() && lines.size() < most;) {
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    std::string line(bytes.substr(at, end - at));
    if (end < bytes.size() && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::array<std::string*, 12> Fields(kx::BackupSettings& b) {
  return {&b.backupDrive, &b.writeResults,     &b.backupProcedure,  &b.dateFormat,
          &b.audioAlert,  &b.backupCallerLogs, &b.homeDir,          &b.workDir,
          &b.displayDir,  &b.reservedLines[0], &b.reservedLines[1], &b.reservedLines[2]};
}

// Reads the settings into a record whose fields start as a mark no line
// can hold (it has a LF); returns the error number, or 0.
struct Read {
  kx::BackupSettings settings;
  int error = 0;
};

Read ReadConfig(kx::Session& s) {
  for (std::string* field : Fields(s.settings)) *field = "\nunread";
  Read r;
  try {
    kx::ReadSettings(s);
    KX_REQUIRE(!s.pf.channel.IsOpen());
  } catch (const kx::RunError& e) {
    r.error = e.Number();
    s.pf.channel.Close();
  }
  r.settings = s.settings;
  return r;
}

void CheckRead(Read& r, std::string_view bytes) {
  const std::vector<std::string> expected = Lines(bytes, 12);
  KX_REQUIRE(r.error == (expected.size() == 12 ? 0 : 62));
  const auto fields = Fields(r.settings);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    KX_REQUIRE(*fields[i] == (i < expected.size() ? expected[i] : "\nunread"));
  }
}

// The dialogue's writer: lines 1, 2 and 4 to 9 upper-cased, line 3 its
// upper-cased first character, the reserved lines as held.
void CheckWriter(kx::Session& s, const kx::BackupSettings& held, const Board& board) {
  kx::WriteSettings(s, held);
  const Read again = ReadConfig(s);
  KX_REQUIRE(again.error == 0);
  kx::BackupSettings expected = held;
  auto out = Fields(expected);
  for (std::size_t i = 0; i < 9; ++i) *out[i] = kx::UpperAscii(*out[i]);
  expected.backupProcedure = expected.backupProcedure.substr(0, 1);
  kx::BackupSettings got = again.settings;
  auto in = Fields(got);
  for (std::size_t i = 0; i < in.size(); ++i) KX_REQUIRE(*in[i] == *out[i]);
  std::string bytes;
  for (const std::string* line : out) bytes += *line + "\r\n";
  KX_REQUIRE(ReadFile(board.config) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Board& board = TheBoard();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  WriteFile(board.config, bytes);

  NoDevices devices;
  std::array<std::string, 26> roots{};
  roots['C' - 'A'] = board.root.string();
  kx::Platform pf{devices, kx::Dos(roots, 'C'), kx::TextScreen{}, {}, {}};
  kx::Session s{.pf = pf};
  Read first = ReadConfig(s);
  CheckRead(first, bytes);
  if (first.error != 0) return 0;

  // The lines as read, written line by line and read again, are the same.
  s.pf.channel.Create(s.pf.dos, kx::ConfigPath(s));
  kx::WriteSettingLines(s.pf.channel, first.settings);
  s.pf.channel.Close();
  Read second = ReadConfig(s);
  KX_REQUIRE(second.error == 0);
  auto a = Fields(first.settings), b = Fields(second.settings);
  for (std::size_t i = 0; i < a.size(); ++i) KX_REQUIRE(*a[i] == *b[i]);

  CheckWriter(s, first.settings, board);
  return 0;
}
