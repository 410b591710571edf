// A board file that cannot be read for three nights (mode 000), then can
// again: each of those nights the medium keeps the file's last good copy
// while the other files of its group are backed up fresh, the log names the
// file and the date of the copy kept, and the run exits with 1; the night
// it reads again, the backup is clean and takes it fresh.
//
// Mode 000 stops only an unprivileged user, so as root (as in CI) every
// kxvault run is made as the user nobody through setpriv, on a board that
// nobody owns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e/run_program.h"

namespace fs = std::filesystem;
using kx::e2e::ProgramRun;
using kx::e2e::ProgramSpec;

namespace {

constexpr uid_t kNobody = 65534;
constexpr std::time_t kGoodTime = 1686824430;  // 10:20:30 UTC on 06-15-2023

std::map<std::string, std::string> ZipEntries(const fs::path& archive) {
  std::map<std::string, std::string> entries;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    std::string& content = entries[zip_get_name(za, static_cast<zip_uint64_t>(i), 0)];
    if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
      char buffer[4096];
      for (zip_int64_t n; (n = zip_fread(f, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
      zip_fclose(f);
    }
  }
  zip_discard(za);
  return entries;
}

struct NightlyBoard : kx::e2e::TempDrives {
  bool asNobody = ::geteuid() == 0;
  NightlyBoard() : TempDrives("kxlastgood") {
    fs::permissions(base, fs::perms(0755));
    fs::create_directories(c / "KX/DISPLAY");
    Write("KX/WORK/MSGS.DAT", "messages, good\r\n");
    Write("KX/WORK/STATS.DAT", "stats of night 1\r\n");
    Write("KX/USERS.DAT", "users\r\n");
    SetTime("KX/WORK/MSGS.DAT", kGoodTime);
    if (!asNobody) return;
    EXPECT_EQ(::lchown(base.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(base))
      EXPECT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
  void SetTime(const fs::path& rel, std::time_t when) const {
    const timespec times[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (c / rel).c_str(), times, 0), 0);
  }
  // The settings, with an empty log.
  void Configure(const char* procedure) const {
    std::ofstream(c / "KXSAVE/KXVAULT.CFG", std::ios::binary)
        << "D\r\nY\r\n"
        << procedure
        << "\r\nMM-DD-YY\r\nN\r\nY\r\nC:\\KX\\\r\nC:\\KX\\WORK\\\r\nC:\\KX\\DISPLAY\\\r\n"
           "r1\r\nr2\r\nr3\r\n";
    if (asNobody) {
      EXPECT_EQ(::lchown((c / "KXSAVE/KXVAULT.CFG").c_str(), kNobody, kNobody), 0);
    }
  }
  ProgramRun Backup() const {
    ProgramSpec spec = Kxvault({"/B"}, "xxxxxxxx");
    if (asNobody) {
      spec.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", spec.program, "/B"};
      spec.program = "/usr/bin/setpriv";
    }
    spec.env["TZ"] = "UTC";
    return kx::e2e::RunWithPipes(spec);
  }
  std::string Log() const { return kx::e2e::ReadText(c / "KXSAVE/KXVAULT.CFG"); }
};

TEST(LastGoodCopy, SurvivesNightsOnWhichTheFileCannotBeRead) {
  NightlyBoard board;
  board.Configure("F");
  const ProgramRun first = board.Backup();
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  const fs::path msgs = board.c / "KX/WORK/MSGS.DAT";
  const std::string kept =
      "pkzip: C:\\KX\\WORK\\MSGS.DAT: cannot open: Permission denied; kept its last good copy, "
      "dated 10:20:30 on 06-15-2023";
  const char* procedures[] = {"F", "F", "I"};
  for (int night = 2; night <= 4; ++night) {
    SCOPED_TRACE("night " + std::to_string(night));
    // The file changes and is locked; its neighbour changes too.
    fs::permissions(msgs, fs::perms(0644));
    board.Write("KX/WORK/MSGS.DAT", "messages, changed on night " + std::to_string(night));
    board.SetTime("KX/WORK/MSGS.DAT", kGoodTime + night * 86400);
    fs::permissions(msgs, fs::perms::none);
    const std::string stats = "stats of night " + std::to_string(night) + "\r\n";
    board.Write("KX/WORK/STATS.DAT", stats);
    board.SetTime("KX/WORK/STATS.DAT", kGoodTime + night * 86400);
    board.Configure(procedures[night - 2]);
    const ProgramRun run = board.Backup();

    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string log = board.Log();
    EXPECT_NE(log.find(kept), std::string::npos) << log;
    EXPECT_NE(log.find("completed with errors at "), std::string::npos) << log;
    const auto entries = ZipEntries(board.d / "WORKDAT.ZIP");
    EXPECT_EQ(entries,
              (std::map<std::string, std::string>{{"KX/WORK/MSGS.DAT", "messages, good\r\n"},
                                                  {"KX/WORK/STATS.DAT", stats}}));
  }

  fs::permissions(msgs, fs::perms(0644));
  board.Configure("F");
  const ProgramRun again = board.Backup();
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(ZipEntries(board.d / "WORKDAT.ZIP").at("KX/WORK/MSGS.DAT"),
            "messages, changed on night 4");
}

}  // namespace
