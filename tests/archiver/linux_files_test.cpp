// pkzip and pkunzip over what a Linux board holds: links in and out of the
// drive, names that differ only in case or that DOS could not spell, Unix
// modes, times past 2038, files that change or go while they are read, and
// files a running program holds open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>

#include "archiver_fixture.h"
#include "lib/commands.h"
#include "lib/entry_names.h"

namespace kx::ziptest {
namespace {

unsigned Mode(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions()) & 0777;
}

// No byte below a blank other than the line ends.
bool Printable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\n') return false;
  }
  return true;
}

bool HasLineStarting(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// A file of the board: where it is read (below C:), and what comes back.
struct BoardFile {
  std::string path;
  std::string data;
  unsigned mode;
  std::time_t mtime;
};

constexpr std::time_t k2039 = 2190000000;        // May 2039: past a signed 32-bit count
constexpr std::time_t k2100 = 4102444800;        // 1 January 2100
constexpr std::time_t k2200 = 7258118400;        // 1 January 2200: past what ZIP keeps
constexpr std::time_t kLatestKept = 4294967295;  // 7 February 2106

// C:\KX as a board on Linux may hold it: a folder link out of the drive,
// one inside it, a file link, names in every form, modes and late times;
// and links pkzip must not follow.
struct Board : Drives {
  const fs::path outside = drives.Base() / "outside";
  const std::vector<BoardFile> files = {
      {"KX/USERS.DAT", "upper-case users", 0644, 1700000000},
      {"KX/users.dat", "lower-case users", 0644, 1700000002},
      {"KX/\xE6\x97\xA5\xE6\x9C\xAC.DAT", "not in code page 437", 0644, 1700000004},
      {"KX/\xC4\xE9.DAT", "not UTF-8", 0644, 1700000006},
      {"KX/TAB\tNAME.DAT", "a tab", 0644, 1700000008},
      {"KX/..\\..\\J.DAT", "a backslash is part of the name", 0644, 1700000010},
      {"KX/WHAT?.DAT", "a question mark", 0644, 1700000012},
      {"KX/SECRET.DAT", "mode 600", 0600, 1700000014},
      {"KX/RUN.SH", "mode 755", 0755, 1700000016},
      {"KX/Y2039.DAT", "2039", 0644, k2039},
      {"KX/Y2100.DAT", "2100", 0644, k2100},
      {"KX/Y2200.DAT", "2200, kept as 2106", 0644, kLatestKept},
      {"KX/WORK/NODE.DAT", "through a link out of the drive", 0644, 1700000018},
      {"KX/INSIDE/MENU.MNU", "through a link inside the drive", 0644, 1700000020},
      {"KX/FILE.LNK", "through a file link", 0644, 1700000022},
  };
  // Where the files behind links really are.
  fs::path Real(const std::string& path) const {
    if (path.rfind("KX/WORK/", 0) == 0) return outside / "work" / path.substr(8);
    if (path.rfind("KX/INSIDE/", 0) == 0) return c / "DATA/MENUS" / path.substr(10);
    if (path == "KX/FILE.LNK") return c / "DATA/TARGET.DAT";
    return c / path;
  }
  Board() {
    fs::create_directories(c / "KX");
    fs::create_directories(outside / "work");
    fs::create_directories(c / "DATA/MENUS");
    fs::create_directory_symlink(outside / "work", c / "KX/WORK");
    fs::create_directory_symlink("../DATA/MENUS", c / "KX/INSIDE");
    fs::create_symlink("../DATA/TARGET.DAT", c / "KX/FILE.LNK");
    fs::create_symlink("MISSING.DAT", c / "KX/DANGLING.DAT");
    fs::create_symlink("LOOP.DAT", c / "KX/LOOP.DAT");
    fs::create_directory_symlink("CIRCLE", c / "KX/CIRCLE");
    fs::create_symlink("USERS.DAT", c / "KX/THEIRS.DAT");
    ::lchown((c / "KX/THEIRS.DAT").c_str(), 65534, 65534);
    for (const auto& f : files) {
      Spit(Real(f.path), f.data);
      fs::permissions(Real(f.path), fs::perms(f.mode));
      SetMtime(Real(f.path), f.path == "KX/Y2200.DAT" ? k2200 : f.mtime);
    }
  }
};

TEST(BoardFiles, EveryFileComesBackWithItsBytesNameModeAndTimeOrIsNamed) {
  Board t;
  const ProgramRun zip = t.Pkzip({"-ex", "D:\\BOARD.ZIP", "-P", "C:\\KX\\*.*", "C:\\KX\\WORK\\*.*",
                                  "C:\\KX\\INSIDE\\*.*", "C:\\KX\\CIRCLE\\*.*"});
  EXPECT_EQ(zip.status, 1) << zip.err;
  for (const char* named : {"DANGLING.DAT", "LOOP.DAT", "THEIRS.DAT", "CIRCLE"}) {
    SCOPED_TRACE(named);
    EXPECT_TRUE(HasLineStarting(zip.err, std::string("pkzip: C:\\KX\\") + named + ": ")) << zip.err;
  }
  EXPECT_TRUE(HasLineStarting(zip.err, "pkzip: note: C:\\KX\\Y2200.DAT: its time ")) << zip.err;
  // CIRCLE twice: as a link among the files, and as a folder to search.
  EXPECT_EQ(zip.LastErrLine().rfind("pkzip: D:\\BOARD.ZIP: 5 problems; first: ", 0), 0u) << zip.err;
  EXPECT_TRUE(Printable(zip.err) && Printable(zip.out)) << zip.err << zip.out;

  // Info-ZIP lists it, and extracting it writes nothing outside its folder.
  EXPECT_EQ(Shell(t.d, "unzip -l BOARD.ZIP"), 0);
  const auto before = Snapshot(t.drives.Base());
  ASSERT_EQ(Shell(t.d, "mkdir IZ && cd IZ && unzip -q ../BOARD.ZIP"), 0);
  auto after = Snapshot(t.drives.Base());
  std::erase_if(after, [](const auto& e) { return e.first.rfind("drive_D/IZ/", 0) == 0; });
  after.erase("drive_D/IZ/");
  EXPECT_EQ(after, before);

  // Into an empty drive: every file as it was read, links become what
  // they led to.
  const fs::path e = t.drives.Map('E');
  const ProgramRun back = t.Pkunzip({"-d", "-o", "D:\\BOARD.ZIP", "E:\\"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(Printable(back.err) && Printable(back.out)) << back.err << back.out;
  for (const auto& f : t.files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(Slurp(e / f.path), f.data);
    EXPECT_EQ(Mode(e / f.path), f.mode);
    EXPECT_EQ(Mtime(e / f.path), f.mtime);
  }

  // Over the board itself: through the links, to where the backup read.
  for (const auto& f : t.files) Spit(t.Real(f.path), "overwritten");
  const ProgramRun over = t.Pkunzip({"-d", "-o", "D:\\BOARD.ZIP", "C:\\"});
  ASSERT_EQ(over.status, 0) << over.err;
  for (const auto& f : t.files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(Slurp(t.Real(f.path)), f.data);
  }
  EXPECT_TRUE(fs::is_symlink(t.c / "KX/WORK"));
  EXPECT_TRUE(fs::is_symlink(t.c / "KX/FILE.LNK"));
}

// Each name is stored in the form that restores it byte for byte, and the
// stand-in other readers see names nothing outside its folder.
TEST(StoredNames, EachNameTakesAFormThatRestoresIt) {
  struct Case {
    std::string path;
    std::string stored;
    bool utf8;
    bool exact;  // the exact host path travels in its own field
  };
  const std::vector<Case> cases = {
      {"KX/USERS.DAT", "KX/USERS.DAT", false, false},
      {"KX/MEN\xC3\x9C.BBS", "KX/MEN\x9A.BBS", false, false},  // Ü is 0x9A in code page 437
      {"KX/\xE6\x97\xA5.DAT", "KX/\xE6\x97\xA5.DAT", true, false},
      {"KX/\xE2\x98\xBA.DAT", "KX/\xE2\x98\xBA.DAT", true, false},  // a glyph of a control code
      {"KX/..\\..\\J.DAT", "KX/..%5C..%5CJ.DAT", false, true},
      {"KX/\xC4\xE9.DAT", "KX/%C4%E9.DAT", false, true},
      {"KX/TAB\tX.DAT", "KX/TAB%09X.DAT", false, true},
      {"KX/\xE6\x97\xA5?:*.DAT", "KX/\xE6\x97\xA5%3F%3A%2A.DAT", true, true},
      {"KX/C1\xC2\x85.DAT", "KX/C1%C2%85.DAT", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const zip::StoredName s = zip::EncodeName(c.path);
    EXPECT_EQ(s.name, c.stored);
    EXPECT_EQ(s.utf8, c.utf8);
    EXPECT_EQ(!s.extra.empty(), c.exact);
    zip::CatalogEntry e;
    e.record.name = s.name;
    e.record.utf8 = s.utf8;
    if (!s.extra.empty()) e.hostName.emplace(s.extra.begin() + 4, s.extra.end());
    const auto checked = zip::CheckName(e, true);
    ASSERT_TRUE(checked.ok()) << checked.failure().reason;
    std::string back;
    for (const auto& f : checked->folders) back += f + "/";
    EXPECT_EQ(back + checked->file, c.path);
  }
}

// pkzip run in this process, with a callback where its workers read
// C:\LOGS\LOG.DAT.
struct LiveRun {
  int status;
  std::string out, err;
};
using Act = std::function<void(const fs::path& file, zip::ReadMoment at, int attempt)>;

LiveRun PkzipLive(const Drives& t, const std::vector<std::string>& args, const Act& act) {
  const Dos dos(t.drives.Roots(), 'C');
  std::ostringstream out, err;
  const zip::ReadHook hook = [&](const zip::PlannedEntry& f, zip::ReadMoment at, int attempt) {
    if (fs::path(f.hostPath).filename() == "LOG.DAT") act(f.hostPath, at, attempt);
  };
  const int status = zip::RunPkzip(args, dos, out, err, hook);
  return {status, out.str(), err.str()};
}

void Append(const fs::path& p, const std::string& more) {
  std::ofstream(p, std::ios::binary | std::ios::app) << more;
}

// A file that goes between the search and the read is passed over; one
// that changes while it is read is read again, and stored as read (a
// failure) when it changes again. The rest of the group is stored.
TEST(LiveBoard, ChangedFilesAreReadAgainAndGoneOnesPassedOver) {
  using zip::ReadMoment;
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i)
    big += "CALLER " + std::to_string(i) + " on node 2\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool newArchive;  // or one that holds LOG.DAT ("old log") already
    std::string log;  // LOG.DAT's content when pkzip starts
    Act act;
    int status;
    std::optional<std::string> stored;  // LOG.DAT's entry afterwards
    std::string line;                   // a line standard error starts with
  };
  const auto gone = [](const fs::path& f, ReadMoment at, int attempt) {
    if (at == ReadMoment::BeforeOpen && attempt == 0) fs::remove(f);
  };
  const auto changedOnce = [](const fs::path& f, ReadMoment at, int attempt) {
    if (at == ReadMoment::WhileReading && attempt == 0) Append(f, "+more");
  };
  const auto changedTwice = [](const fs::path& f, ReadMoment at, int) {
    if (at == ReadMoment::WhileReading) Append(f, "+more");
  };
  const auto goneOnTheSecondRead = [](const fs::path& f, ReadMoment at, int attempt) {
    if (at == ReadMoment::WhileReading && attempt == 0) Append(f, "+more");
    if (at == ReadMoment::BeforeOpen && attempt == 1) fs::remove(f);
  };
  const std::string gonePassedOver =
      "pkzip: note: C:\\LOGS\\LOG.DAT: no longer exists, passed over";
  const std::vector<Case> cases = {
      {"gone before it is read", {}, true, "log", gone, 0, std::nullopt, gonePassedOver},
      {"gone before it is read: the entry it replaces stays",
       {},
       false,
       "log",
       gone,
       0,
       "old log",
       gonePassedOver},
      {"changed while it is read", {}, false, "log", changedOnce, 0, "log+more", ""},
      {"changed again when read once more",
       {},
       false,
       "log",
       changedTwice,
       1,
       "log+more",
       "pkzip: C:\\LOGS\\LOG.DAT: changed while it was read, and again when read once more; "
       "stored as read"},
      {"freshened, gone on the second read: the old entry stays",
       {"-f"},
       false,
       "new log",
       goneOnTheSecondRead,
       0,
       "old log",
       gonePassedOver},
      {"in bzip2 pieces, changed while it is read",
       {"-eb", "-j4"},
       false,
       big,
       changedOnce,
       0,
       big + "+more",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Spit(t.c / "LOGS/LOG.DAT", "old log");
    Spit(t.c / "LOGS/OTHER.DAT", "other");
    SetMtime(t.c / "LOGS/LOG.DAT", 1000000000);
    ASSERT_EQ(t.Pkzip({"-ex", "D:\\LOGS.ZIP", "C:\\LOGS\\*.DAT"}).status, 0);
    if (c.newArchive) fs::remove(t.d / "LOGS.ZIP");
    Spit(t.c / "LOGS/LOG.DAT", c.log);
    Spit(t.c / "LOGS/OTHER.DAT", "other, new");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"D:\\LOGS.ZIP", "C:\\LOGS\\*.DAT"});
    const LiveRun r = PkzipLive(t, args, c.act);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.line.empty()) {
      EXPECT_TRUE(HasLineStarting(r.err, c.line)) << r.err;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.err.find("problem"), std::string::npos) << r.err;
    }
    const auto entries = ReadArchive(t.d / "LOGS.ZIP");
    EXPECT_EQ(entries.at("OTHER.DAT"), "other, new");
    EXPECT_EQ(entries.count("LOG.DAT") ? std::optional(entries.at("LOG.DAT")) : std::nullopt,
              c.stored);
    EXPECT_EQ(Shell(t.d, "unzip -tq LOGS.ZIP"), 0);
  }
}

// A file that cannot be read keeps its last good copy: the entry it would
// replace, or with -l the entry of its name in an earlier archive, and the
// problem line gives that copy's date. Without either it is left out. (A
// folder put in the file's place as it is opened stops root too.)
TEST(LiveBoard, AnUnreadableFileKeepsItsLastGoodCopy) {
  const auto unreadable = [](const fs::path& f, zip::ReadMoment at, int attempt) {
    if (at != zip::ReadMoment::BeforeOpen || attempt != 0) return;
    fs::remove(f);
    fs::create_directory(f);
  };
  const std::string problem = "pkzip: C:\\LOGS\\LOG.DAT: cannot open: not a regular file; ";
  const std::string kept = problem + "kept its last good copy, dated ";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::path archive;  // on D:
    std::optional<std::string> stored;
    std::string line;  // a line standard error starts with
  };
  const std::vector<Case> cases = {
      {"a new archive: the copy from -l",
       {"-lD:\\LAST.ZIP", "-ex", "D:\\NEW.ZIP", "C:\\LOGS\\*.DAT"},
       "NEW.ZIP",
       "old log",
       kept},
      {"a new archive: -l names no archive",
       {"-lD:\\NONE.ZIP", "-ex", "D:\\NEW.ZIP", "C:\\LOGS\\*.DAT"},
       "NEW.ZIP",
       std::nullopt,
       problem + "not stored"},
      {"freshened: the entry it would replace",
       {"-f", "D:\\LAST.ZIP", "C:\\LOGS\\*.DAT"},
       "LAST.ZIP",
       "old log",
       kept},
  };
  constexpr std::time_t kOldTime = 1000036800;  // 11:46:40 UTC on 09-09-2001
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Spit(t.c / "LOGS/LOG.DAT", "old log");
    Spit(t.c / "LOGS/OTHER.DAT", "other");
    SetMtime(t.c / "LOGS/LOG.DAT", kOldTime);
    ASSERT_EQ(t.Pkzip({"-ex", "D:\\LAST.ZIP", "C:\\LOGS\\*.DAT"}).status, 0);
    Spit(t.c / "LOGS/LOG.DAT", "new log");
    Spit(t.c / "LOGS/OTHER.DAT", "other, new");
    const LiveRun r = PkzipLive(t, c.args, unreadable);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(HasLineStarting(r.err, c.line)) << r.err;
    if (c.line == kept) {
      EXPECT_NE(r.err.find(" on 09-09-2001\n"), std::string::npos) << r.err;
    }
    const auto entries = ReadArchive(t.d / c.archive);
    EXPECT_EQ(entries.at("OTHER.DAT"), "other, new");
    EXPECT_EQ(entries.count("LOG.DAT") ? std::optional(entries.at("LOG.DAT")) : std::nullopt,
              c.stored);
    EXPECT_EQ(Shell(t.d, "unzip -tq " + c.archive.string()), 0);
  }
}

// Freshen replaces an entry whenever the file's size or time differs at the
// precision the entry keeps: also when the entry is dated in the future.
TEST(Freshen, TakesEveryFileThatDiffersAtTheEntrysPrecision) {
  struct Case {
    const char* what;
    bool infoZipDosTimeOnly;  // the entry made by zip -X: DOS time, no extended timestamp
    std::time_t entryTime;
    std::string data;  // the file's content when freshened (the entry holds "old")
    struct timespec fileTime;
    bool freshened;
  };
  const std::time_t kFuture = 1900000000;  // 2030
  const std::time_t kNow = 1766000000;
  const std::vector<Case> cases = {
      {"an entry dated 2030, the file changed today", false, kFuture, "new", {kNow, 0}, true},
      {"same time, another size", false, kNow, "longer", {kNow, 0}, true},
      {"same time and size", false, kNow, "old", {kNow, 0}, false},
      {"less than a second apart", false, kNow, "old", {kNow, 500000000}, false},
      {"DOS time only, the same two seconds", true, kNow, "old", {kNow, 0}, false},
      {"DOS time only, two seconds earlier", true, kNow, "old", {kNow - 2, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Spit(t.c / "W/A.DAT", "old");
    SetMtime(t.c / "W/A.DAT", c.entryTime);
    if (c.infoZipDosTimeOnly) {
      ASSERT_EQ(Shell(t.c, "TZ=UTC zip -q -X " + (t.d / "SET.ZIP").string() + " W/A.DAT"), 0);
    } else {
      ASSERT_EQ(t.Pkzip({"-ex", "D:\\SET.ZIP", "-P", "C:\\W\\A.DAT"}).status, 0);
    }
    Spit(t.c / "W/A.DAT", c.data);
    const struct timespec times[2] = {c.fileTime, c.fileTime};
    ::utimensat(AT_FDCWD, (t.c / "W/A.DAT").c_str(), times, 0);
    const ProgramRun r = t.Pkzip({"-ex", "-f", "D:\\SET.ZIP", "-P", "C:\\W\\A.DAT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadArchive(t.d / "SET.ZIP").at("W/A.DAT"), c.freshened ? c.data : "old");
  }
}

// A restore over a running board names each replaced file that a process
// holds open, with its pid and command, and still replaces it.
TEST(PkunzipOverARunningBoard, NamesTheProcessHoldingAReplacedFileOpen) {
  Drives t;
  Spit(t.c / "KX/USERS.DAT", "from the backup");
  Spit(t.c / "KX/OTHER.DAT", "other");
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\USERS.ZIP", "-P", "C:\\KX\\*.DAT"}).status, 0);
  Spit(t.c / "KX/USERS.DAT", "current");
  std::string command;
  std::ifstream comm("/proc/self/comm");
  std::getline(comm, command);
  const std::string note = "pkunzip: note: C:\\KX\\USERS.DAT is open in process " +
                           std::to_string(::getpid()) + " (" + command +
                           "); restart it to see the restored file";
  {
    std::ifstream held(t.c / "KX/USERS.DAT");
    const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\USERS.ZIP", "C:\\"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(HasLineStarting(r.err, note)) << r.err;
    EXPECT_EQ(r.err.find("OTHER.DAT"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(t.c / "KX/USERS.DAT"), "from the backup");
  const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\USERS.ZIP", "C:\\"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kx::ziptest
