// How runs of the built kxvault end when standard output is a pipe (a cron
// job): the exit status, the activity entries after the final screen, and
// the lines on standard error that name the host folders.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "e2e/run_program.h"

namespace fs = std::filesystem;
using kx::e2e::ProgramRun;
using kx::e2e::ProgramSpec;

namespace {

constexpr const char* kListing = "Activity log entries of this run:";

// A board on drive C: (with \KXSAVE) and an empty backup drive D:.
struct Board : kx::e2e::TempDrives {
  Board() : TempDrives("kxoutcome") {}
  // Results logged, FULL, caller logs; `reserved` is the tenth line.
  void Configure(char backupDrive, const std::string& reserved = "r1") const {
    Write("KXSAVE/KXVAULT.CFG", std::string(1, backupDrive) +
                                    "\r\nY\r\nF\r\nMM-DD-YY\r\nN\r\nY\r\nC:\\KX\\\r\nC:\\KX\\WORK\\"
                                    "\r\nC:\\KX\\DISPLAY\\\r\n" +
                                    reserved + "\r\nr2\r\nr3\r\n");
  }
  void SmallBoard() const {
    Write("KX/USERS.DAT", std::string(3000, 'u'));
    Write("KX/main.mnu", "Main menu\r\n");
    fs::create_directories(c / "KX/WORK");
    fs::create_directories(c / "KX/DISPLAY");
  }
  ProgramRun Run(std::vector<std::string> args, std::string input) const {
    return kx::e2e::RunWithPipes(Kxvault(std::move(args), std::move(input)));
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The entries of a log that held only the twelve setting lines before the
// run: every third line after them.
std::vector<std::string> LoggedEntries(const Board& b) {
  std::ifstream in(b.c / "KXSAVE" / "KXVAULT.CFG", std::ios::binary);
  std::vector<std::string> entries;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (++number > 12 && (number - 12) % 3 == 0) entries.push_back(line);
  }
  return entries;
}

std::string CountText(std::size_t entries) {
  if (entries == 0) return {};
  return " (" + std::to_string(entries) + (entries == 1 ? " entry" : " entries") + " logged)";
}

}  // namespace

TEST(Outcome, ExitStatusListingAndSummaryOfEachKindOfRun) {
  using Text = std::function<std::string(const Board&)>;
  struct Case {
    const char* name;
    std::function<void(const Board&)> setUp;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::vector<std::string> inOut;  // on standard output
    Text summary;                    // the last line of standard error, before the count
    Text hintEnd;                    // how each line before it ends; empty: no such lines
  };
  const auto text = [](std::string s) { return [s](const Board&) { return s; }; };
  const auto configured = [](char drive) {
    return [drive](const Board& b) {
      b.Configure(drive);
      b.SmallBoard();
    };
  };
  const Case cases[] = {
      {"clean backup",
       configured('D'),
       {"/B"},
       "xxxx",
       0,
       {"Thank you for using KXVAULT", "Backup was started at ", "Backup was completed at "},
       text("kxvault: /B ended without errors"),
       {}},
      {"backup with a failed copy",
       [&](const Board& b) {
         configured('D')(b);
         fs::create_directories(b.d / "KX-MNU.ZIP");  // COPY cannot make the file
       },
       {"/B"},
       "xxxx",
       1,
       {"Command failed: COPY \\KXSAVE\\", " - File creation error",
        "Backup was completed with errors at "},
       text("kxvault: /B completed with errors"),
       [](const Board& b) {
         return " - File creation error [C: is " + b.c.string() + ", D: is " + b.d.string() + "]";
       }},
      {"error screen",
       configured('G'),
       {"/B"},
       "x",
       1,
       {"Backup drive G: does not exist!", "Backup drive G: not found at "},
       text("kxvault: /B ended on an error screen: backup drive G: is not mapped "
            "(KXVAULT_DRIVE_G is not set)"),
       {}},
      {"missing \\KXSAVE",
       [](const Board& b) { fs::remove_all(b.c / "KXSAVE"); },
       {"/B"},
       "x",
       1,
       {"WARNING!!! KXVAULT sub-directory not found. Halting!!!"},
       [](const Board& b) {
         return "kxvault: /B ended on an error screen: \\KXSAVE not found: expected " +
                (b.c / "KXSAVE").string();
       },
       {}},
      {"help",
       [](const Board&) {},
       {"/X"},
       "",
       0,
       {"KXVAULT v2.4 Command Line Switches"},
       text("kxvault: help screen shown"),
       {}},
      {"declined restore",
       configured('D'),
       {"/R"},
       "nx",
       0,
       {"Thank you for using KXVAULT"},
       text("kxvault: /R ended without errors"),
       {}},
  };
  for (const Case& c : cases) {
    Board b;
    c.setUp(b);
    const ProgramRun run = b.Run(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
    for (const std::string& want : c.inOut) {
      EXPECT_NE(run.out.find(want), std::string::npos) << c.name << ": " << want << "\n" << run.out;
    }
    // The final screen, then the entries the run added, as the log holds them.
    const std::vector<std::string> entries = LoggedEntries(b);
    std::string listing;
    if (!entries.empty()) listing = std::string("\n") + kListing + "\n";
    for (const std::string& entry : entries) listing += entry + "\n";
    EXPECT_TRUE(run.out.ends_with(listing)) << c.name << "\n" << run.out;
    EXPECT_EQ(run.out.find(kListing) != std::string::npos, !entries.empty()) << c.name;

    std::vector<std::string> err = Lines(run.err);
    ASSERT_FALSE(err.empty()) << c.name;
    EXPECT_EQ(err.back(), c.summary(b) + CountText(entries.size())) << c.name;
    err.pop_back();
    EXPECT_EQ(err.empty(), !c.hintEnd) << c.name << "\n" << run.err;
    for (const std::string& line : err) {
      EXPECT_TRUE(c.hintEnd && line.ends_with(c.hintEnd(b))) << c.name << ": " << line;
    }
  }
}

TEST(Outcome, EntriesTheLogCannotTakeGoToStandardErrorAndFailTheRun) {
  Board b;
  // A log larger than the file size limit the run gets: every append fails
  // as on a full work drive, while the small archives still fit.
  b.Configure('D', std::string(100000, 'r'));
  b.SmallBoard();
  const auto logSize = fs::file_size(b.c / "KXSAVE" / "KXVAULT.CFG");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 65536;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const ProgramRun run = b.Run({"/B"}, "xxxx");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(fs::file_size(b.c / "KXSAVE" / "KXVAULT.CFG"), logSize);
  EXPECT_TRUE(fs::exists(b.d / "KXVAULT.REF"));
  const auto err = Lines(run.err);
  ASSERT_EQ(err.size(), 6u) << run.err;
  EXPECT_EQ(err[0].rfind("kxvault: could not log: Backup was started at ", 0), 0u) << err[0];
  EXPECT_EQ(err[1].rfind("kxvault: could not log: Read back from D:\\ at ", 0), 0u) << err[1];
  EXPECT_EQ(err[2].rfind("kxvault: could not log: Backup read ", 0), 0u) << err[2];
  EXPECT_EQ(err[3].rfind("kxvault: could not log: Backup was completed at ", 0), 0u) << err[3];
  EXPECT_EQ(err[4], "kxvault: the activity log is " + (b.c / "KXSAVE" / "KXVAULT.CFG").string());
  EXPECT_EQ(err[5],
            "kxvault: /B ended, but its activity log could not be written (0 entries logged, 4 "
            "not logged)");
  EXPECT_EQ(run.out.find(kListing), std::string::npos);
  EXPECT_NE(run.out.find("Thank you for using KXVAULT"), std::string::npos);
}
