// Drives, DOS paths, wildcard search, the errno table and the code page.
#include "platform/os/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/os/cp437.h"
#include "platform/os/file_channel.h"
#include "platform/os/probes.h"
#include "platform/os/run_error.h"
#include "support/deep_folders.h"
#include "support/fake_devices.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using kx::testing::RemoveDeep;
using kx::testing::TempDrives;

// The DOS error number a call raises, or 0 when it raises none.
template <typename F>
int ErrorOf(F&& f) {
  // Catches RunError alone, so another kind of exception passes through and fails the test that
  // called this instead of looking like a DOS number.
  try {
    f();
  } catch (const RunError& e) {
    return e.Number();
  }
  return 0;
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& name, const char* value) {
    // Records a variable the first time its name is seen. A second Set in the same scope would
    // otherwise save the test's own value and put that back at the end.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Goes through Set so that the destructor puts back what the shell had. Without this, drive
  // settings of the person running the tests would leak into Dos::FromEnvironment.
  void ClearDriveVariables() {
    for (char c = 'A'; c <= 'Z'; ++c) {
      Set(std::string("KXVAULT_DRIVE_") + c, nullptr);
      Set(std::string("KXVAULT_CWD_") + c, nullptr);
    }
    Set("KXVAULT_CURRENT_DRIVE", nullptr);
  }
  // A variable that was absent before is removed again, not set to an empty value.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable did not exist when it was first touched.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Cp437, EveryCodeHasAVisibleGlyphThatMapsBack) {
  std::set<char32_t> seen;
  for (int code = 0; code < 256; ++code) {
    const char32_t g = Cp437Glyph(static_cast<unsigned char>(code));
    EXPECT_TRUE(g >= 0x20 && g != 0x7F) << code;
    seen.insert(g);
    // Code 0 shows the same blank as 32, so its glyph cannot lead back to it. The plain ASCII
    // codes 32 to 126 are left out as well; the control codes 1 to 31, 127 and the upper half must
    // make the round trip.
    if (code == 0 || (code >= 32 && code < 127)) continue;
    const std::string utf8 = Cp437ToUtf8(std::string(1, static_cast<char>(code)));
    EXPECT_EQ(Utf8ToCp437(utf8), std::string(1, static_cast<char>(code))) << code;
  }
  EXPECT_EQ(seen.size(), 255u);  // only 0 and 32 share the blank
  // Control codes turn into their pictures here: 0x01 becomes a face and 0x7F a house, not the
  // control characters themselves.
  EXPECT_EQ(Cp437ToUtf8("\xC9\xCD\xBB\xF0\x01\x7F"), "\u2554\u2550\u2557\u2261\u263A\u2302");
  // The length 2 is given because the text starts with a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(Cp437ToUtf8(std::string("\0\x1B", 2)), " \u2190");
}

TEST(Cp437, HostTextConversions) {
  // The accented letter has a code of its own, 0x82, and a tab stays a tab. The last character has
  // none, so its three UTF-8 bytes together become a single question mark.
  EXPECT_EQ(Utf8ToCp437("caf\u00E9\t\u4E2D"), "caf\x82\t?");
  // The literal is split because a hex escape takes as many hex digits as follow, and the b would
  // be read as part of it. 0xFF cannot occur in UTF-8, and 0xC3 opens a sequence that the text
  // ends before completing.
  EXPECT_EQ(Utf8ToCp437("a\xFF"
                        "b\xC3"),
            "a?b?");                         // malformed bytes
  // C0 AF spells a slash in two bytes where one is enough. Decoding it would let a path separator
  // in under another spelling, so both bytes are replaced, one question mark for each.
  EXPECT_EQ(Utf8ToCp437("\xC0\xAF"), "??");  // overlong form
  // For names the byte 0x01 stays as it is, where Cp437ToUtf8 above turns it into a picture.
  EXPECT_EQ(Cp437NameToUtf8("r\x82sum\x82\x01"), "r\u00E9sum\u00E9\x01");
  EXPECT_EQ(UpperAscii("users.dat \x82"), "USERS.DAT \x82");
}

TEST(RunErrorTable, ErrnoToDosNumber) {
  struct Case {
    int err;
    // The same errno can mean different things to DOS: ENOENT is 53 when opening a file but 76
    // when walking a path or making a folder.
    ErrnoUse use;
    int dos;
  };
  const Case cases[] = {
      {EACCES, ErrnoUse::Other, 70},   {EPERM, ErrnoUse::Open, 70},
      {EROFS, ErrnoUse::Other, 70},    {ETXTBSY, ErrnoUse::Other, 70},
      {ENOSPC, ErrnoUse::Other, 61},   {EDQUOT, ErrnoUse::Other, 61},
      {EEXIST, ErrnoUse::MakeDir, 75}, {EMFILE, ErrnoUse::Open, 67},
      {ENFILE, ErrnoUse::Open, 67},    {ENOMEM, ErrnoUse::Other, 7},
      {EIO, ErrnoUse::Other, 57},      {ENAMETOOLONG, ErrnoUse::Open, 64},
      {EINVAL, ErrnoUse::Other, 64},   {ENOENT, ErrnoUse::Open, 53},
      {ENOENT, ErrnoUse::Path, 76},    {ENOENT, ErrnoUse::MakeDir, 76},
      {ENOTDIR, ErrnoUse::Open, 76},   {EISDIR, ErrnoUse::Open, 75},
      {EBADF, ErrnoUse::Other, 52},    {EXDEV, ErrnoUse::Other, 57},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberOf(DosErrorForErrno(c.err, c.use)), c.dos) << std::strerror(c.err);
  }
  // The throwing form has to give the number the table gives for ENOSPC.
  EXPECT_EQ(ErrorOf([] { ThrowErrno(ENOSPC, ErrnoUse::Other, "x"); }), 61);
}

TEST(Probes, DosVersionFromKernelRelease) {
  struct Case {
    const char* release;
    int major, minor;
  };
  // Parts after the second are ignored, so 5.15.0 gives 5 and 15. An absent minor counts as 0, a
  // major above 255 is held at 255, and text without a leading number gives 0.0.
  const Case cases[] = {
      {"6.1.0-28-amd64", 6, 1}, {"5.15.0", 5, 15}, {"4", 4, 0}, {"300.7", 255, 7}, {"abc", 0, 0}};
  for (const auto& c : cases) {
    // Both start at -1, which no row expects, so a result that is not written shows up as a
    // failure.
    int major = -1, minor = -1;
    DosVersionFromRelease(c.release, major, minor);
    EXPECT_EQ(major, c.major) << c.release;
    EXPECT_EQ(minor, c.minor) << c.release;
  }
}

TEST(DosPattern, NameAndExtensionRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // The extension is what follows the last dot, so *.GZ takes backup.tar.gz. A star may stand for
  // an empty extension, which is why CALLERS.* takes CALLERS, but a pattern without a dot takes no
  // name that has an extension. A question mark may also match nothing, as KX?.ZIP does with
  // KX.ZIP.
  const Case cases[] = {
      {"*.DAT", "users.dat", true},
      {"*.DAT", "users.data", false},
      {"*.DAT", "users", false},
      {"CALLERS.*", "CALLERS", true},
      {"CALLERS.*", "callers.log", true},
      {"CALLERS.*", "callers2.log", false},
      {"*.*", "README", true},
      {"*.*", ".profile", true},
      {"*", "README", true},
      {"*", "readme.txt", false},
      {"USERS.DAT", "Users.Dat", true},
      {"USERS.DAT", "users.dat.bak", false},
      {"KX?.ZIP", "KX1.ZIP", true},
      {"KX?.ZIP", "KX.ZIP", true},
      {"KX?.ZIP", "KX12.ZIP", false},
      {"?.?", "a", true},
      {"A*B.TXT", "AXYZ.TXT", true},
      {"*.GZ", "backup.tar.gz", true},
      {"LONGFILENAME.*", "longfilename.html", true},
      {"MES*.HTML", "messages.html", true},
      {"*.HTM", "index.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesDosPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// C: and D: as temporary folders: C:\kx\users.dat, C:\kx\Data.txt and
// C:\kx\DATA.TXT, C:\KXSAVE, and a link leading out of C:.
class DosPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    c = drives.Map('C');
    d = drives.Map('D');
    drives.WriteFile('C', "kx/users.dat", "u");
    // Two names that differ only in case, which needs a host file system that tells them apart.
    // They show which one a DOS name picks.
    drives.WriteFile('C', "kx/Data.txt", "lower");
    drives.WriteFile('C', "kx/DATA.TXT", "upper");
    drives.WriteFile('C', "outside/secret.txt", "s");
    fs::create_directories(c / "KXSAVE");
    // F: and G: are mapped but unusable, one to a folder that does not exist and one to a file,
    // while E: stays unmapped. The three give the errors 71, 72 and 68 in the tests below.
    drives.MapTo('F', drives.Base() / "missing");
    drives.WriteFile('C', "plainfile", "x");
    drives.MapTo('G', c / "plainfile");
    // A link inside D: that leads to C:'s folder, outside D:'s root.
    fs::create_directory_symlink(c / "outside", d / "out");
    fs::create_directories(d / "in");
    // Unlike D:\OUT, this link stays inside the drive's root.
    fs::create_directory_symlink(d / "in", d / "inlink");
  }
  TempDrives drives;
  // The host folders behind C: and D:, set in SetUp; expected host paths are built from them.
  fs::path c, d;
};

TEST_F(DosPaths, EveryFormResolves) {
  Dos dos(drives.Roots(), 'C');
  // The forms without a full path below, such as C:USERS.DAT and USERS.DAT, depend on this current
  // folder.
  dos.ChangeDir("\\KX");
  const std::string users = (c / "kx/users.dat").string();
  // From C:\kx the first of three .. steps reaches the root and the other two stay there, so the
  // path still ends at KX\USERS.DAT. A path that passes through a link keeps the link's name in
  // the host path and is not replaced by the target.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\KX\\USERS.DAT", users},
      {"c:\\kx\\users.dat", users},
      {"C:/KX/USERS.DAT", users},
      {"C:USERS.DAT", users},
      {"\\KX\\USERS.DAT", users},
      {"USERS.DAT", users},
      {".\\USERS.DAT", users},
      {"..\\KX\\.\\USERS.DAT", users},
      {"..\\..\\..\\KX\\USERS.DAT", users},  // .. stays at the root
      {"C:\\..\\KX\\USERS.DAT", users},
      {"C:\\KX\\DATA.TXT", (c / "kx/DATA.TXT").string()},  // exact match first
      {"C:\\KX\\Data.txt", (c / "kx/Data.txt").string()},
      {"C:\\KX\\data.TXT", (c / "kx/DATA.TXT").string()},  // else host order
      {"C:\\", c.string()},
      {"C:", (c / "kx").string()},
      {"D:\\", d.string()},
      {"D:IN", (d / "in").string()},
      {"D:\\INLINK", (d / "inlink").string()},                   // a link within the drive
      {"D:\\OUT\\SECRET.TXT", (d / "out/secret.txt").string()},  // a link out of the drive
  };
  for (const auto& [dosPath, host] : cases) {
    EXPECT_EQ(dos.HostPath(dosPath), host) << dosPath;
  }
  // The current folder is reported in the host's spelling, kx, although ChangeDir was given
  // capitals. D: keeps a current folder of its own, still the root here.
  EXPECT_EQ(dos.CurrentDirPath(), "C:\\kx");
  EXPECT_EQ(dos.CurrentDirPath('D'), "D:\\");
  EXPECT_EQ(dos.CurrentHostDir(), (c / "kx").string());
}

TEST_F(DosPaths, FailuresCarryDosNumbers) {
  Dos dos(drives.Roots(), 'C');
  // A missing last part is 53 and a missing folder on the way is 76. Characters DOS does not
  // allow, wildcards among them, give 64.
  const std::vector<std::pair<std::string, int>> cases = {
      {"E:\\X", 68},  // unmapped drive
      {"F:\\X", 71},  // the mapped folder does not exist
      {"G:\\X", 72},  // the mapped root is a file
      {"C:\\KX\\NONE.DAT", 53},
      {"C:\\NOPE\\USERS.DAT", 76},
      {"C:\\KX\\USERS.DAT\\X", 76},  // a file on the way
      {"C:\\KX\\A<B", 64},
      {"C:\\KX\\A|B", 64},
      {"C:\\KX\\*.DAT", 64},
      {"C:\\KX\\US?RS.DAT", 64},
      {std::string("C:\\KX\\A\x01"), 64},
      {"C:\\KX\\...", 64},
      {"1:\\X", 64},
  };
  for (const auto& [dosPath, number] : cases) {
    // The path is captured under a new name because C++17 does not let a lambda capture a
    // structured binding directly.
    EXPECT_EQ(ErrorOf([&, &path = dosPath] { dos.HostPath(path); }), number) << dosPath;
  }
  // With NewName a missing last part is no error: it comes back in capitals, inside the folder as
  // the host spells it. A name already there keeps its own spelling, and a missing folder is still
  // 76.
  EXPECT_EQ(dos.HostPath("C:\\KX\\New.Txt", Lookup::NewName), (c / "kx/NEW.TXT").string());
  EXPECT_EQ(dos.HostPath("C:\\KX\\USERS.DAT", Lookup::NewName), (c / "kx/users.dat").string());
  EXPECT_EQ(ErrorOf([&] { dos.HostPath("C:\\NOPE\\NEW.TXT", Lookup::NewName); }), 76);

  EXPECT_EQ(ErrorOf([&] { dos.ChangeDrive('E'); }), 68);
  EXPECT_EQ(ErrorOf([&] { dos.ChangeDrive('F'); }), 71);
  EXPECT_EQ(ErrorOf([&] { dos.ChangeDrive('G'); }), 72);
  EXPECT_EQ(ErrorOf([&] { dos.ChangeDir("\\NOPE"); }), 76);
  EXPECT_EQ(ErrorOf([&] { dos.ChangeDir("\\KX\\USERS.DAT"); }), 76);
  dos.ChangeDrive('d');
  EXPECT_EQ(dos.CurrentDrive(), 'D');
}

// The lookup as a value answers as HostPath does, and keeps the errno met.
TEST_F(DosPaths, LookUpHostPathAnswersAsHostPathWithTheErrno) {
  // The link points at its own name, so the host gives up resolving it with ELOOP.
  fs::create_directory_symlink("LOOP", c / "kx/LOOP");
  Dos dos(drives.Roots(), 'C');
  struct Case {
    std::string dosPath;
    Lookup lookup;
    int number;  // 0: found
    // The errno the host gave, or 0 where the DOS layer refused the path by its own rules, as with
    // an unmapped drive or a forbidden character.
    int err;
  };
  const Case cases[] = {
      {"C:\\KX\\USERS.DAT", Lookup::Existing, 0, 0},
      {"C:\\KX\\New.Txt", Lookup::NewName, 0, 0},
      {"E:\\X", Lookup::Existing, 68, 0},  // DOS's own: no errno
      {"C:\\KX\\A<B", Lookup::Existing, 64, 0},
      {"C:\\KX\\NONE.DAT", Lookup::Existing, 53, ENOENT},
      {"C:\\NOPE\\NEW.TXT", Lookup::NewName, 76, ENOENT},
      {"C:\\KX\\USERS.DAT\\X", Lookup::Existing, 76, ENOENT},  // a file on the way
      {"C:\\KX\\LOOP\\X", Lookup::Existing, 57, ELOOP},
  };
  // The loop variable hides the fixture's c, so the host folder cannot be reached by that name in
  // here.
  for (const Case& c : cases) {
    const HostPathLookup found = dos.LookUpHostPath(c.dosPath, c.lookup);
    EXPECT_EQ(ErrorOf([&] { dos.HostPath(c.dosPath, c.lookup); }), c.number) << c.dosPath;
    if (c.number == 0) {
      ASSERT_TRUE(found.ok()) << c.dosPath;
      EXPECT_EQ(found.host, dos.HostPath(c.dosPath, c.lookup));
      continue;
    }
    // A fatal check, because the lines after it read through failure, which must hold a value.
    ASSERT_FALSE(found.ok()) << c.dosPath;
    EXPECT_TRUE(found.host.empty());
    EXPECT_EQ(found.failure->Number(), c.number) << c.dosPath;
    EXPECT_EQ(found.failure->err, c.err) << c.dosPath;
    // Raising the stored failure later must give the same number as HostPath throwing at once.
    EXPECT_EQ(ErrorOf([&] { found.failure->Raise(); }), c.number) << c.dosPath;
  }
}

// What a search saw, in one line per file and problem, for comparing.
std::vector<std::string> Seen(const SearchResult& r) {
  std::vector<std::string> out;
  // The order of the search is kept, files first and then problems, so that callers can compare
  // order as well as content.
  for (const FoundFile& f : r.files) out.push_back(f.dosPath);
  for (const SearchProblem& p : r.problems)
    out.push_back((p.folder ? "folder " : "entry ") + p.dosPath + ": " + p.reason);
  return out;
}

// Links are followed wherever they lead when the running user or root owns
// them; a link of another user, one leading nowhere and a loop are named.
TEST_F(DosPaths, LinksFollowTheOwnerRuleAndSearchesNameWhatTheySkip) {
  // Giving a link to another user needs root, so the cases for links of others run only then.
  const bool root = ::geteuid() == 0;
  drives.WriteFile('C', "board/REAL.DAT", "real");
  drives.WriteFile('C', "board/z.txt", "z");
  fs::create_directories(drives.Base() / "elsewhere");
  std::ofstream(drives.Base() / "elsewhere/X.DAT") << "x";
  fs::create_symlink("REAL.DAT", c / "board/FILE.DAT");
  fs::create_symlink("nowhere.dat", c / "board/DANGLE.DAT");
  fs::create_symlink("LOOP.DAT", c / "board/LOOP.DAT");
  fs::create_directory_symlink(drives.Base() / "elsewhere", c / "board/OUT");
  fs::create_directory_symlink("LOOPDIR", c / "board/LOOPDIR");
  // Only links that are not followed, several so that the folder's listing
  // order is unlikely to be name order: a presence test finds no file here.
  fs::create_symlink("B.LNK", c / "board/B.LNK");
  // These lead nowhere, while B.LNK above leads to itself, so one pattern meets both kinds of
  // problem.
  for (const char* name : {"F.LNK", "A.LNK", "D.LNK", "E.LNK", "C.LNK"})
    fs::create_symlink("gone", c / "board" / name);
  if (root) {
    // Links of the user nobody, made by root.
    fs::create_symlink("REAL.DAT", c / "board/THEIRS.DAT");
    fs::create_directory_symlink(drives.Base() / "elsewhere", c / "board/THEIRDIR");
    // lchown changes the owner of the link itself; chown would follow it and change REAL.DAT or
    // the folder instead.
    for (const char* link : {"board/THEIRS.DAT", "board/THEIRDIR"})
      ASSERT_EQ(::lchown((c / link).c_str(), 65534, 65534), 0) << link;
  }
  Dos dos(drives.Roots(), 'C');

  // For existing names the answer is the path through the link, under the link's own name.
  EXPECT_EQ(dos.HostPath("C:\\BOARD\\OUT\\X.DAT"), (c / "board/OUT/X.DAT").string());
  EXPECT_EQ(dos.HostPath("C:\\BOARD\\FILE.DAT"), (c / "board/FILE.DAT").string());
  // A write through a trusted link goes to the file it leads to.
  EXPECT_EQ(dos.HostPath("C:\\BOARD\\FILE.DAT", Lookup::NewName), (c / "board/REAL.DAT").string());
  std::vector<std::pair<std::string, int>> failures = {
      {"C:\\BOARD\\DANGLE.DAT", 53},
      {"C:\\BOARD\\LOOPDIR\\X.DAT", 57},
  };
  if (root) failures.push_back({"C:\\BOARD\\THEIRS.DAT", 70});
  for (const auto& [dosPath, number] : failures)
    EXPECT_EQ(ErrorOf([&, &path = dosPath] { dos.HostPath(path); }), number) << dosPath;
  // A new file is not made through a link that leads nowhere: the same name that is 53 when looked
  // up as existing is 70 here.
  EXPECT_EQ(ErrorOf([&] { dos.HostPath("C:\\BOARD\\DANGLE.DAT", Lookup::NewName); }), 70);

  struct Case {
    const char* pattern;
    std::vector<std::string> seen;
  };
  // Files and entry problems carry the host's spelling, C:\board, while a folder problem repeats
  // the path as it was asked for, C:\BOARD. A folder that does not exist gives an empty result,
  // not a problem.
  std::vector<Case> cases = {
      {"C:\\BOARD\\*.DAT",
       {"C:\\board\\FILE.DAT", "C:\\board\\REAL.DAT", "entry C:\\board\\DANGLE.DAT: dangling link",
        "entry C:\\board\\LOOP.DAT: link loop"}},
      {"C:\\BOARD\\OUT\\*.DAT", {"C:\\board\\OUT\\X.DAT"}},
      {"C:\\BOARD\\LOOPDIR\\*.DAT", {"folder C:\\BOARD\\LOOPDIR: link loop"}},
      {"C:\\BOARD\\NOPE\\*.DAT", {}},  // nothing there: no problem
      {"C:\\BOARD\\*.ZIP", {}},
      {"C:\\BOARD\\*.LNK",
       {"entry C:\\board\\A.LNK: dangling link", "entry C:\\board\\B.LNK: link loop",
        "entry C:\\board\\C.LNK: dangling link", "entry C:\\board\\D.LNK: dangling link",
        "entry C:\\board\\E.LNK: dangling link", "entry C:\\board\\F.LNK: dangling link"}},
  };
  if (root) {
    // Relies on the *.DAT case being first in the table.
    cases[0].seen.push_back("entry C:\\board\\THEIRS.DAT: link owned by another user");
    cases.push_back(
        {"C:\\BOARD\\THEIRDIR\\*.DAT", {"folder C:\\BOARD\\THEIRDIR: link owned by another user"}});
  }
  for (const Case& k : cases) {
    std::vector<std::string> seen = Seen(dos.Search(k.pattern));
    std::vector<std::string> want = k.seen;
    // Sorted because the expected lists do not follow the search's order; order is compared
    // further down, between the two kinds of search.
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want) << k.pattern;
    // Find gives the same files as Search but leaves the problems out.
    EXPECT_EQ(dos.Find(k.pattern).size(), dos.Search(k.pattern).files.size()) << k.pattern;
    // The presence test: one of the files and no problems, or, when there is
    // no file, exactly what the whole search names, in the same order.
    const SearchResult whole = dos.Search(k.pattern);
    const SearchResult first = dos.Search(k.pattern, SearchExtent::First);
    EXPECT_EQ(dos.Exists(k.pattern), !whole.files.empty()) << k.pattern;
    if (whole.files.empty()) {
      EXPECT_EQ(Seen(first), Seen(whole)) << k.pattern;
    } else {
      ASSERT_EQ(first.files.size(), 1u) << k.pattern;
      EXPECT_TRUE(first.problems.empty()) << k.pattern;
      // The short search may return whichever file it meets first, so the test asks only that the
      // whole search lists it too.
      const std::vector<std::string> all = Seen(whole);
      EXPECT_NE(std::find(all.begin(), all.end(), first.files[0].dosPath), all.end()) << k.pattern;
    }
  }
}

// Runs `search` as the user nobody when running as root (whom no folder
// mode stops), in a child process; returns what it saw.
std::vector<std::string> SeenAsUnprivileged(const std::function<SearchResult()>& search) {
  if (::geteuid() != 0) return Seen(search());
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  // A process that has given up root cannot take it back, so the search runs in a child and its
  // findings return through a pipe as text, one per line.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to go first, since after setuid the process no longer has the right to change
    // it. If either call fails, the parent reads nothing and gets an empty list.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string text;
    for (const std::string& line : Seen(search())) text += line + "\n";
    [[maybe_unused]] const auto written = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // The read ends with 0 when no write end is open. That is why the parent closed its own copy
  // first; otherwise it would wait here forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  // Cuts after each newline: "a\nb\n" gives a from 0 to 1, b from 2 to 3, and then no further
  // newline is found.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

TEST_F(DosPaths, AFolderThatCannotBeReadIsAProblemNotNothing) {
  drives.WriteFile('C', "board/locked/A.DAT", "a");
  drives.WriteFile('C', "board/open/B.DAT", "b");
  // Reaching a folder needs execute permission on those above it, and listing it needs read
  // permission, so the user nobody is given both along this path.
  for (const fs::path& p : {drives.Base(), c, c / "board", c / "board/open"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(c / "board/locked", fs::perms::owner_all);
  Dos dos(drives.Roots(), 'C');
  EXPECT_EQ(SeenAsUnprivileged([&] { return dos.Search("C:\\BOARD\\LOCKED\\*.DAT"); }),
            std::vector<std::string>{"folder C:\\BOARD\\LOCKED: Access denied"});
  EXPECT_EQ(SeenAsUnprivileged([&] { return dos.Search("C:\\BOARD\\OPEN\\*.DAT"); }),
            std::vector<std::string>{"C:\\board\\open\\B.DAT"});
}

// Makes `depth` nested folders of `name` below `base` and a file in the
// deepest, through descriptors (the whole path is too long for one call);
// returns the folders' path below base.
std::string MakeDeepFolder(const fs::path& base, const std::string& name, int depth,
                           const std::string& file) {
  // A descriptor opened with O_PATH cannot read the folder but is enough as the starting point for
  // mkdirat and openat.
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY);
  std::string relative;
  for (int i = 0; i < depth; ++i) {
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY);
    ::close(fd);
    // Steps one level down, so each call passes a single short name however deep the tree has
    // grown.
    fd = next;
    relative += (i ? "/" : "") + name;
  }
  const int out = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644);
  [[maybe_unused]] const auto written = ::write(out, "deep", 4);
  ::close(out);
  ::close(fd);
  return relative;
}

TEST_F(DosPaths, FoldersBeyondTheHostPathLimitAreSearchedAndOpened) {
  // 200 characters fit the usual limit of 255 for one name, so only the whole path is too long.
  const std::string name(200, 'L');
  const std::string relative = MakeDeepFolder(c, name, 21, "DEEP.DAT");
  // 21 names of 200 and 20 slashes make 4220 characters even without the base, more than the 4096
  // Linux accepts in one path.
  ASSERT_GT((c / relative).string().size(), 4200u);
  std::string dosFolder = "C:";
  for (int i = 0; i < 21; ++i) dosFolder += "\\" + name;
  Dos dos(drives.Roots(), 'C');
  const SearchResult r = dos.Search(dosFolder + "\\*.DAT");
  ASSERT_EQ(r.files.size(), 1u) << (r.problems.empty() ? "" : r.problems[0].reason);
  EXPECT_EQ(r.files[0].hostPath, (c / relative / "DEEP.DAT").string());
  EXPECT_EQ(dos.HostPath(dosFolder + "\\DEEP.DAT"), r.files[0].hostPath);
  // A plain open would refuse this path with ENAMETOOLONG.
  const int fd = OpenHostPath(r.files[0].hostPath, O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Zeroed, so the four bytes read are followed by a zero and can be compared as a string.
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 4);
  ::close(fd);
  EXPECT_EQ(std::string(buf), "deep");
  RemoveDeep(AT_FDCWD, c / name);
}

TEST_F(DosPaths, FullDosPathAndPerDriveDirectories) {
  Dos dos(drives.Roots(), 'C');
  dos.ChangeDir("kxsave");
  dos.ChangeDir("D:IN");  // another drive's directory; C: stays current
  EXPECT_EQ(dos.CurrentDrive(), 'C');
  EXPECT_EQ(dos.CurrentDirPath(), "C:\\KXSAVE");
  // Nothing is looked up for the last part: foo does not exist, and it keeps its small letters
  // where HostPath with NewName would give capitals. Wildcards pass too, as the D:*.ZIP line
  // shows.
  EXPECT_EQ(dos.FullDosPath("c:foo"), "C:\\KXSAVE\\foo");
  EXPECT_EQ(dos.FullDosPath("..\\..\\x"), "C:\\x");
  EXPECT_EQ(dos.FullDosPath("D:*.ZIP"), "D:\\in\\*.ZIP");
  EXPECT_EQ(dos.FullDosPath("D:\\"), "D:\\");
  dos.ChangeDir("..");
  EXPECT_EQ(dos.CurrentDirPath(), "C:\\");
}

TEST_F(DosPaths, FindListsMatchingFilesInNameOrder) {
  drives.WriteFile('C', "kx/b.dat", "bb");
  drives.WriteFile('C', "kx/users.data", "x");
  // A folder whose name fits the pattern, to show that only files are listed.
  fs::create_directories(c / "kx/dir.dat");
  Dos dos(drives.Roots(), 'C');
  std::vector<std::string> names;
  // The names are compared without sorting, so the order of Find itself is tested.
  for (const auto& f : dos.Find("C:\\KX\\*.DAT")) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b.dat", "users.dat"}));  // no folder, no .data
  const auto one = dos.Find("\\kx\\B.DAT");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].dosPath, "C:\\kx\\b.dat");
  EXPECT_EQ(one[0].hostPath, (c / "kx/b.dat").string());
  EXPECT_EQ(one[0].size, 2u);
  EXPECT_TRUE(dos.Exists("C:\\KX\\*.*"));
  // Unlike HostPath, Find raises no error for an unmapped drive, a missing root or a missing
  // folder; the result is simply empty.
  for (const char* nothing :
       {"E:\\*.*", "F:\\*.*", "C:\\NOPE\\*.*", "C:\\KX\\*.ZIP", "D:\\OUT\\*.ZIP"}) {
    EXPECT_TRUE(dos.Find(nothing).empty()) << nothing;
  }
}

TEST_F(DosPaths, DeleteRenameMakeDir) {
  drives.WriteFile('C', "kx/a.tmp", "");
  drives.WriteFile('C', "kx/b.TMP", "");
  Dos dos(drives.Roots(), 'C');
  dos.Delete("C:\\KX\\*.TMP");
  EXPECT_FALSE(fs::exists(c / "kx/a.tmp"));
  EXPECT_FALSE(fs::exists(c / "kx/b.TMP"));
  // Delete does raise where Find stays quiet: 53 when nothing matches, 76 for a missing folder and
  // 68 for an unmapped drive.
  EXPECT_EQ(ErrorOf([&] { dos.Delete("C:\\KX\\*.TMP"); }), 53);
  EXPECT_EQ(ErrorOf([&] { dos.Delete("C:\\NOPE\\*.TMP"); }), 76);
  EXPECT_EQ(ErrorOf([&] { dos.Delete("E:\\*.TMP"); }), 68);

  // A new name without a folder stays in the folder of the old one. The current folder here is
  // C:\, so a result in kx shows that it is not used.
  dos.Rename("C:\\KX\\USERS.DAT", "USERS.BAK");
  EXPECT_TRUE(fs::exists(c / "kx/USERS.BAK"));
  EXPECT_EQ(ErrorOf([&] { dos.Rename("C:\\KX\\USERS.BAK", "DATA.TXT"); }), 75);  // taken
  EXPECT_EQ(ErrorOf([&] { dos.Rename("C:\\KX\\NONE", "X"); }), 53);
  EXPECT_EQ(ErrorOf([&] { dos.Rename("C:\\KX\\USERS.BAK", "X*"); }), 64);
  // With a full path as the new name, the file moves to another folder. The source is found
  // although its case differs from the name on disk.
  dos.Rename("C:\\KX\\users.bak", "C:\\KXSAVE\\USERS.DAT");
  EXPECT_TRUE(fs::exists(c / "KXSAVE/USERS.DAT"));

  dos.MakeDir("C:\\NEWDIR");
  EXPECT_TRUE(fs::is_directory(c / "NEWDIR"));
  // The folder was made as NEWDIR, and another spelling of it counts as already there.
  EXPECT_EQ(ErrorOf([&] { dos.MakeDir("C:\\newdir"); }), 75);
  EXPECT_EQ(ErrorOf([&] { dos.MakeDir("C:\\NOPE\\X"); }), 76);
}

// Every way the DOS layer makes a name makes it in capitals, however the
// command spelt it; a name already on disk, in any case, keeps its spelling.
TEST_F(DosPaths, NewNamesAreMadeInCapitalsAndOldOnesKeepTheirSpelling) {
  drives.WriteFile('C', "kx/old.zip", "");
  Dos dos(drives.Roots(), 'C');
  const std::pair<const char*, const char*> lookups[] = {
      {"C:\\KX\\mainsys.ZIP", "kx/MAINSYS.ZIP"},
      {"c:\\kx\\workPTR.ZIP", "kx/WORKPTR.ZIP"},
      {"C:\\KX\\OLD.ZIP", "kx/old.zip"},
      {"C:\\KX\\Old.Zip", "kx/old.zip"},
  };
  for (const auto& [dosPath, host] : lookups) {
    EXPECT_EQ(dos.HostPath(dosPath, Lookup::NewName), (c / host).string()) << dosPath;
  }

  // Creating a file through a channel takes its name from the same lookup, so capitals are
  // expected here too.
  FileChannel channel;
  channel.Create(dos, "C:\\KXSAVE\\kxvault.Ref");
  channel.Close();
  dos.MakeDir("C:\\KX\\newdir");
  drives.WriteFile('C', "kx/one.tmp", "");
  dos.Rename("C:\\KX\\ONE.TMP", "two.tmp");
  dos.Rename("C:\\KX\\TWO.TMP", "c:\\kxsave\\three.tmp");
  drives.WriteFile('C', "kx/case.txt", "");
  // The new name finds the file being renamed, which must not count as a taken name as it does
  // with DATA.TXT in the test above.
  dos.Rename("C:\\KX\\case.txt", "case.txt");  // only the case changes
  for (const char* made : {"KXSAVE/KXVAULT.REF", "kx/NEWDIR", "KXSAVE/THREE.TMP", "kx/CASE.TXT"}) {
    EXPECT_TRUE(fs::exists(c / made)) << made;
  }
  for (const char* gone : {"kx/one.tmp", "kx/TWO.TMP", "kx/case.txt"}) {
    EXPECT_FALSE(fs::exists(c / gone)) << gone;
  }
}

TEST(FreeSpace, RegistersComeClosestWithoutOverstating) {
  struct Case {
    std::uint64_t free;
    std::uint64_t product;  // spc * clusters * bps
  };
  // The largest amount the result can express: two counts of at most 65535 and sectors of 32768
  // bytes, a little under 128 TiB.
  const std::uint64_t kMaxProduct = 65535ull * 65535ull * 32768ull;
  // Amounts are rounded down: 400000 bytes hold 781 whole sectors of 512, which is 399872.
  // Rounding up would promise space that is not there.
  const Case cases[] = {
      {0, 0},
      {1000, 512},
      {400000, 399872},
      {163840000, 163840000},    // 40,000 clusters of 8 x 512 bytes
      {1ull << 40, 1ull << 40},  // 1 TiB is exact in 16-bit values
      {kMaxProduct, kMaxProduct},
      {kMaxProduct * 10, kMaxProduct},  // capped
  };
  for (const auto& c : cases) {
    const auto r = FreeSpaceFor(c.free, c.free * 2);
    // Widened before multiplying, since a product such as 1 TiB does not fit in 32 bits.
    const std::uint64_t product =
        std::uint64_t{r.sectorsPerCluster} * r.availableClusters * r.bytesPerSector;
    EXPECT_EQ(product, c.product) << c.free;
    EXPECT_GE(r.bytesPerSector, 512) << c.free;
    EXPECT_GE(r.sectorsPerCluster, 1) << c.free;
  }
  // An awkward large amount still comes within one cluster of the truth.
  const std::uint64_t odd = 987654321987ull;
  const auto r = FreeSpaceFor(odd, odd);
  const std::uint64_t cluster = std::uint64_t{r.sectorsPerCluster} * r.bytesPerSector;
  const std::uint64_t product = cluster * r.availableClusters;
  EXPECT_LE(product, odd);
  // Less than one cluster may be lost to rounding; a larger gap would mean a coarser cluster than
  // was reported.
  EXPECT_LT(odd - product, cluster);
  // 1000000 / 512 is 1953.125, so the total is rounded down in the same way as the free space.
  EXPECT_EQ(FreeSpaceFor(400000, 1000000).totalClusters, 1953);
}

TEST_F(DosPaths, FreeSpaceAndSerialOfRealDrives) {
  Dos dos(drives.Roots(), 'C');
  const auto r = dos.FreeSpace();
  EXPECT_GE(r.bytesPerSector, 512);
  EXPECT_GE(r.totalClusters, r.availableClusters);
  EXPECT_EQ(ErrorOf([&] { dos.FreeSpace('E'); }), 68);
  EXPECT_EQ(ErrorOf([&] { dos.FreeSpace('F'); }), 71);
  // Two calls must agree, so the serial cannot be made up anew each time. 0 stands for a drive
  // that does not answer.
  EXPECT_EQ(dos.VolumeSerial('C'), dos.VolumeSerial('C'));
  EXPECT_NE(dos.VolumeSerial('C'), 0u);
  EXPECT_EQ(dos.VolumeSerial('E'), 0u);
  // No medium (a missing root) and an unformatted one (a root that is a
  // file) do not answer, though the host file system holding them would.
  EXPECT_EQ(dos.VolumeSerial('F'), 0u);
  EXPECT_EQ(dos.VolumeSerial('G'), 0u);
}

TEST_F(DosPaths, EnvironmentCarriesDrivesIntoAChild) {
  ScopedEnv env;
  env.ClearDriveVariables();
  Dos parent(drives.Roots(), 'C');
  parent.ChangeDir("C:\\KX");
  parent.ChangeDir("D:\\IN");
  parent.ChangeDrive('D');
  for (const auto& entry : parent.ChildEnvironment()) {
    // Cuts at the first equals sign, so a value that contains one stays whole.
    const auto eq = entry.find('=');
    env.Set(entry.substr(0, eq), entry.c_str() + eq + 1);
  }
  // Built in the same process from the variables just set, as a started program would do it. The
  // folder of C: must survive although D: is current.
  const Dos child = Dos::FromEnvironment();
  EXPECT_EQ(child.CurrentDrive(), 'D');
  EXPECT_EQ(child.CurrentDirPath('C'), "C:\\kx");
  EXPECT_EQ(child.CurrentDirPath('D'), "D:\\in");
  EXPECT_EQ(child.Root('C'), c.string());
  EXPECT_FALSE(child.IsMapped('E'));
}

TEST_F(DosPaths, StartupDriveIsTheLongestRootHoldingTheWorkingFolder) {
  ScopedEnv env;
  env.ClearDriveVariables();
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back by a destructor, which also
  // runs when the test leaves early.
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{before};

  env.Set("KXVAULT_DRIVE_E", (c / "kx").c_str());  // inside C:'s folder
  env.Set("KXVAULT_DRIVE_C", c.c_str());
  // This folder lies in C: but not in E:, so C: is chosen.
  fs::current_path(c / "KXSAVE");
  Dos a = Dos::FromEnvironment();
  EXPECT_EQ(a.CurrentDirPath(), "C:\\KXSAVE");
  fs::current_path(c / "kx");
  Dos b = Dos::FromEnvironment();
  EXPECT_EQ(b.CurrentDirPath(), "E:\\");

  // A relative folder is made absolute; C: is / unless set.
  fs::current_path(c);
  env.Set("KXVAULT_DRIVE_C", nullptr);
  // Resolved against the working folder, which was set to C:'s host folder just before.
  env.Set("KXVAULT_DRIVE_E", "kx");
  Dos rel = Dos::FromEnvironment();
  EXPECT_EQ(rel.Root('E'), (c / "kx").string());
  EXPECT_EQ(rel.Root('C'), "/");

  env.Set("KXVAULT_DRIVE_C", "");  // C: unmapped: the folder is on no drive
  EXPECT_THROW(Dos::FromEnvironment(), StartupError);
}

}  // namespace
}  // namespace kx
