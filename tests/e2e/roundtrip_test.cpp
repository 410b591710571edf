// The whole round trip with the built programs on one board that holds
// every awkward case: a folder link out of the drive's root and one inside
// it, a file link, a dangling link, a folder the backup cannot read, a pair
// of names that differ only in case, names that code page 437 cannot spell
// or that are not UTF-8, a tab, a backslash and a question mark in names,
// and modes 600 and 755. Backed up FULL, then INCREMENTAL after a change and
// a new file, lost and restored: every file comes back with its bytes, name,
// mode and time, or the activity log names it.
//
// The unreadable folder stops only an unprivileged user, so as root (as in
// CI) every kxvault run is made as the user nobody through setpriv, on a
// board that nobody owns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/run_program.h"
#include "platform/os/command.h"
#include "platform/os/cp437.h"

namespace fs = std::filesystem;
using kx::e2e::ProgramRun;
using kx::e2e::ProgramSpec;

namespace {

const std::string kBin = KX_BIN_DIR;
constexpr uid_t kNobody = 65534;

// A board file: its path below the root of C: as DOS names reach it (links
// followed), its bytes and mode, and whether it must come back (files with
// names other tools cannot hold may instead be named in the log).
struct BoardFile {
  std::string path;
  std::string bytes;
  fs::perms mode = fs::perms(0644);
  bool mustReturn = true;
};

// The time of every board file: an even second, as ZIP keeps times.
constexpr std::time_t kBoardTime = 1686824430;  // 2023-06-15 10:20:30 UTC

void SetTime(const fs::path& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct RoundTripBoard {
  fs::path base, c, d, outside;
  bool asNobody = ::geteuid() == 0;

  RoundTripBoard() {
    char pattern[] = "/tmp/kxroundtrip-XXXXXX";
    base = ::mkdtemp(pattern);
    fs::permissions(base, fs::perms(0755));
    c = base / "c";
    d = base / "d";
    outside = base / "outside";
    for (const fs::path& p : {c / "KXSAVE", c / "KX/DISPLAY", c / "SHARED", d, outside / "work"})
      fs::create_directories(p);
    // The home folder is reached through a link inside the drive, the work
    // folder through one that leads out of it.
    fs::create_directory_symlink("KX", c / "HOME");
    fs::create_directory_symlink(outside / "work", c / "KX/WORK");
    fs::create_symlink("../SHARED/LINKED.DAT", c / "KX/LINKED.DAT");
    fs::create_symlink("nowhere.dat", c / "KX/GONE.DAT");
  }
  ~RoundTripBoard() {
    std::error_code ec;
    fs::permissions(c / "KX/DISPLAY", fs::perms(0755), ec);
    fs::remove_all(base, ec);
  }

  void Write(const BoardFile& f) const {
    std::ofstream(c / f.path, std::ios::binary) << f.bytes;
    fs::permissions(c / f.path, f.mode);
    SetTime(c / f.path, kBoardTime);
  }

  // Hands the board to nobody (links included) and locks the display folder.
  void Seal() const {
    if (asNobody) {
      ASSERT_EQ(::lchown(base.c_str(), kNobody, kNobody), 0);
      for (const auto& e : fs::recursive_directory_iterator(base))
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
    fs::permissions(c / "KX/DISPLAY", fs::perms::none);
  }

  ProgramRun Kxvault(const std::string& command, const std::string& keys) const {
    ProgramSpec spec;
    spec.program = kBin + "/kxvault";
    spec.args = {command};
    if (asNobody) {
      spec.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", spec.program, command};
      spec.program = "/usr/bin/setpriv";
    }
    spec.cwd = c;
    spec.input = keys;
    spec.env = {{"KXVAULT_DRIVE_C", c.string()},
                {"KXVAULT_DRIVE_D", d.string()},
                {"KXVAULT_SOUND", "off"},
                {"KXPATH", "C:\\KX"}};
    return kx::e2e::RunWithPipes(spec);
  }

  std::string Log() const { return kx::e2e::ReadText(c / "KXSAVE/KXVAULT.CFG"); }

  void SetProcedure(const std::string& procedure) const {
    std::string text = Log();
    const std::size_t second = text.find("\r\n", text.find("\r\n") + 2);
    text.replace(second + 2, 1, procedure);
    std::ofstream(c / "KXSAVE/KXVAULT.CFG", std::ios::binary) << text;
  }
};

// How the log spells a host name: code page 437, control characters escaped.
std::string LogForm(const std::string& hostName) {
  return kx::EscapedText(kx::Utf8ToCp437(hostName));
}

// The same with each byte that is not UTF-8 written as \xNN, as the
// archivers print such names.
std::string HexForm(const std::string& hostName) {
  std::string out;
  for (const char ch : hostName) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x80) {
      out += kx::EscapedText(std::string(1, ch));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
    }
  }
  return out;
}

bool LogNames(const std::string& log, const std::string& hostName) {
  return log.find(LogForm(hostName)) != std::string::npos ||
         log.find(HexForm(hostName)) != std::string::npos;
}

std::string Describe(const ProgramRun& run) {
  return "status " + std::to_string(run.status) + "\n" + run.out + run.err;
}

TEST(RoundTrip, EveryBoardFileComesBackOrIsNamed) {
  RoundTripBoard board;
  std::vector<BoardFile> files = {
      {"AUTOEXEC.BAT", "@ECHO OFF\r\n"},
      {"CONFIG.SYS", "FILES=40\r\n"},
      {"KX/USERS.DAT", "the users\r\n", fs::perms(0600)},
      {"KX/users.dat", "another users file\r\n"},
      {"KX/START.BAT", "@KXBBS\r\n", fs::perms(0755)},
      {"KX/KORVAX.SYS", "system\r\n"},
      {"KX/MAIN.MNU", "menu\r\n"},
      {"KX/\xE6\x97\xA5\xE6\x9C\xAC.DAT", "not in code page 437\r\n", fs::perms(0644), false},
      {"KX/\xC4\xE9.DAT", "not UTF-8\r\n", fs::perms(0644), false},
      {"KX/TAB\tX.DAT", "a tab\r\n", fs::perms(0644), false},
      {"KX/BACK\\SLASH.DAT", "a backslash\r\n", fs::perms(0644), false},
      {"KX/WHAT?.DAT", "a question mark\r\n", fs::perms(0644), false},
      {"KX/WORK/MSGS.DAT", "messages\r\n"},
      {"KX/WORK/CALLERS.LOG", "caller 1\r\n"},
      {"KX/WORK/CONF.PTR", "pointer\r\n"},
      {"KX/WORK/EVENT.BAT", "@EVENT\r\n", fs::perms(0755)},
      {"KX/DISPLAY/WELCOME.BBS", "welcome\r\n", fs::perms(0644), false},
      {"KX/DISPLAY/WELCOME.CLR", "colour\r\n", fs::perms(0644), false},
  };
  for (const BoardFile& f : files) board.Write(f);
  board.Write({"SHARED/LINKED.DAT", "reached through a file link\r\n"});
  std::ofstream(board.c / "KXSAVE/KXVAULT.CFG", std::ios::binary)
      << "D\r\nY\r\nF\r\nMM-DD-YY\r\nN\r\nY\r\nC:\\HOME\\\r\nC:\\KX\\WORK\\\r\nC:"
         "\\KX\\DISPLAY\\\r\n"
         "r1\r\nr2\r\nr3\r\n";
  board.Seal();

  const ProgramRun full = board.Kxvault("/B", "xxxxxxxx");
  ASSERT_NE(board.Log().find("Backup was completed"), std::string::npos) << Describe(full);

  // The next night: a changed file and a new one, freshened INCREMENTAL.
  files[2].bytes = "the users, changed\r\n";
  board.Write(files[2]);
  SetTime(board.c / files[2].path, kBoardTime + 600);
  const BoardFile added{"KX/NEWFILE.DAT", "new since the FULL backup\r\n"};
  board.Write(added);
  if (board.asNobody) {
    ASSERT_EQ(::lchown((board.c / added.path).c_str(), kNobody, kNobody), 0);
  }
  board.SetProcedure("I");
  const ProgramRun incremental = board.Kxvault("/B", "xxxxxxxx");
  ASSERT_NE(board.Log().find("KXVAULT procedure completed"), std::string::npos)
      << Describe(incremental);

  // The board is lost: every file and file link goes; folders and folder
  // links stay, as a restore onto the same machine finds them.
  std::map<std::string, struct stat> before;
  for (const BoardFile& f : files) {
    struct stat st {};
    if (::stat((board.c / f.path).c_str(), &st) == 0) before[f.path] = st;
  }
  for (const BoardFile& f : files)
    if (!f.path.starts_with("KX/DISPLAY/")) fs::remove(board.c / f.path);
  fs::remove(board.c / added.path);
  fs::remove(board.c / "KX/LINKED.DAT");
  const ProgramRun restore = board.Kxvault("/R", "yxxxxxxx");
  const std::string log = board.Log();
  ASSERT_NE(log.find("KXVAULT Restoration completed"), std::string::npos) << Describe(restore);

  for (const BoardFile& f : files) {
    SCOPED_TRACE(f.path);
    const fs::path path = board.c / f.path;
    const std::string name = path.filename().string();
    struct stat st {};
    const bool back = ::stat(path.c_str(), &st) == 0 && kx::e2e::ReadText(path) == f.bytes;
    if (!back) {
      EXPECT_FALSE(f.mustReturn) << "not restored:\n" << log;
      const bool unread = f.path.starts_with("KX/DISPLAY/");
      EXPECT_TRUE(unread ? log.find("not searched: C:\\KX\\DISPLAY (") != std::string::npos
                         : LogNames(log, name))
          << "neither restored nor named:\n"
          << log;
      continue;
    }
    if (f.path.starts_with("KX/DISPLAY/")) continue;  // never removed
    EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(f.mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mtime, before.at(f.path).st_mtime);
  }
  // The linked file was restored through its board name.
  EXPECT_EQ(kx::e2e::ReadText(board.c / "KX/LINKED.DAT"), "reached through a file link\r\n");
  // What could not be backed up is named.
  EXPECT_NE(log.find("Group KX-CLR.ZIP not searched: C:\\KX\\DISPLAY (" +
                     (board.c / "KX/DISPLAY").string() + "): Access denied"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("GONE.DAT"), std::string::npos) << log;
  EXPECT_NE(log.find("dangling link"), std::string::npos) << log;
  EXPECT_NE(log.find("1 new file of MAINDAT.ZIP is not in the backup; a FULL backup adds it"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(board.c / added.path));
}

}  // namespace
