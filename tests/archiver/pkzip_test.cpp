// pkzip run as kxvault runs it: names and paths, add/replace/freshen,
// exit statuses, Info-ZIP reading what it writes, and a killed run.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "archiver_fixture.h"
#include "platform/os/cp437.h"

namespace kx::ziptest {
namespace {

TEST(Pkzip, StoredNamesFollowTheFilespecs) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {{"-ex", "\\KXSAVE\\WORKDAT.ZIP", "-P", "C:\\KX\\WORK\\*.dat"},
       {"kx/Work/NODE.DAT", "kx/Work/users.dat"}},
      {{"-ex", "\\KXSAVE\\AUTOEXEC.ZIP", "-P", "\\AUTOEXEC.BAT"}, {"AUTOEXEC.BAT"}},
      {{"-ex", "\\KXSAVE\\NOPATH.ZIP", "C:\\KX\\WORK\\USERS.DAT"}, {"users.dat"}},
      {{"-EX", "\\kxsave\\two", "-p", "kx\\work\\*.DAT", "C:\\KX\\WORK\\CALLERS.*"},
       {"kx/Work/CALLERS.LOG", "kx/Work/NODE.DAT", "kx/Work/users.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Drives t;
    Spit(t.c / "kx/Work/users.dat", "users");
    Spit(t.c / "kx/Work/NODE.DAT", "node");
    Spit(t.c / "kx/Work/CALLERS.LOG", "log");
    Spit(t.c / "kx/Work/other.txt", "x");
    Spit(t.c / "AUTOEXEC.BAT", "@ECHO OFF\r\n");
    fs::create_directories(t.c / "KXSAVE");
    const ProgramRun r = t.Pkzip(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The archive's name is the DOS layer's to spell: found ignoring case.
    std::string file = c.args[1].substr(c.args[1].rfind('\\') + 1);
    if (file.find('.') == std::string::npos) file += ".ZIP";
    fs::path archive;
    for (const auto& e : fs::directory_iterator(t.c / "KXSAVE")) {
      if (UpperAscii(e.path().filename().string()) == UpperAscii(file)) archive = e.path();
    }
    std::vector<std::string> names;
    for (const auto& [name, data] : ReadArchive(archive)) names.push_back(name);
    EXPECT_EQ(names, c.names);
  }
}

// An archive holding A.DAT ("old a", mtime 1000000000) and B.DAT ("old b",
// same time); then the disk changes and pkzip runs in a mode.
TEST(Pkzip, AddReplaceAndFreshen) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::map<std::string, std::string> disk;       // written newer than the archive
    std::map<std::string, std::string> olderDisk;  // written older than the archive
    std::map<std::string, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"add: new file added, same name in other case replaced",
       {},
       {{"a.dat", "new a"}, {"C.DAT", "new c"}},
       {},
       {{"A.DAT", "old a"}, {"B.DAT", "old b"}, {"C.DAT", "new c"}, {"a.dat", "new a"}}},
      {"add replaces even an older file",
       {},
       {},
       {{"B.DAT", "older b"}},
       {{"A.DAT", "old a"}, {"B.DAT", "older b"}}},
      {"freshen: every entry whose file changed, older too; nothing added",
       {"-f"},
       {{"A.DAT", "new a"}, {"C.DAT", "new c"}},
       {{"B.DAT", "older b"}},
       {{"A.DAT", "new a"}, {"B.DAT", "older b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Spit(t.c / "W/A.DAT", "old a");
    Spit(t.c / "W/B.DAT", "old b");
    SetMtime(t.c / "W/A.DAT", 1000000000);
    SetMtime(t.c / "W/B.DAT", 1000000000);
    ASSERT_EQ(t.Pkzip({"-ex", "D:\\SET.ZIP", "C:\\W\\*.DAT"}).status, 0);
    fs::remove_all(t.c / "W");
    for (const auto& [n, d] : c.disk) Spit(t.c / "W" / n, d);
    for (const auto& [n, d] : c.olderDisk) {
      Spit(t.c / "W" / n, d);
      SetMtime(t.c / "W" / n, 900000000);
    }
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-ex", "D:\\SET.ZIP", "C:\\W\\*.DAT"});
    const ProgramRun r = t.Pkzip(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Freshen names what it leaves out, in a form kxvault reads.
    const bool freshen = !c.options.empty();
    EXPECT_EQ(r.err.find("pkzip: note: 1 file not in D:\\SET.ZIP (freshen adds no files)\n") !=
                  std::string::npos,
              freshen)
        << r.err;
    // "a.dat" and "A.DAT" compare equal: the replaced entry takes the new name.
    std::map<std::string, std::string> expected = c.expected;
    if (expected.count("a.dat")) expected.erase("A.DAT");
    EXPECT_EQ(ReadArchive(t.d / "SET.ZIP"), expected);
    EXPECT_EQ(Shell(t.d, "unzip -tq SET.ZIP"), 0);
  }
}

TEST(Pkzip, FreshenedEntryRestoresTheNewTime) {
  Drives t;
  Spit(t.c / "KX/LOGS/CALLERS.LOG", "one");
  SetMtime(t.c / "KX/LOGS/CALLERS.LOG", 1000000000);
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\CALLERS.ZIP", "-P", "C:\\KX\\LOGS\\callers.*"}).status, 0);
  Spit(t.c / "KX/LOGS/CALLERS.LOG", "one two");
  SetMtime(t.c / "KX/LOGS/CALLERS.LOG", 1100000001);
  ASSERT_EQ(t.Pkzip({"-ex", "-f", "D:\\CALLERS.ZIP", "-P", "C:\\KX\\LOGS\\callers.*"}).status, 0);
  fs::remove_all(t.c / "KX");
  const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\*.ZIP", "C:\\"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(t.c / "KX/LOGS/CALLERS.LOG"), "one two");
  EXPECT_EQ(Mtime(t.c / "KX/LOGS/CALLERS.LOG"), 1100000001);
}

TEST(Pkzip, FailuresLeaveTheArchiveAloneAndSayWhy) {
  Drives t;
  Spit(t.c / "W/A.DAT", "a");
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\SET.ZIP", "C:\\W\\*.DAT"}).status, 0);
  const std::string before = Slurp(t.d / "SET.ZIP");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string lastLine;
  };
  const std::vector<Case> cases = {
      {{"-ex", "-f", "D:\\MISSING.ZIP", "C:\\W\\*.DAT"},
       1,
       "pkzip: D:\\MISSING.ZIP: archive not found"},
      {{"-ex", "D:\\SET.ZIP", "C:\\W\\*.XYZ"},
       1,
       "pkzip: D:\\SET.ZIP: nothing to do: no files found"},
      {{"-ex", "D:\\NEW.ZIP", "C:\\NOWHERE\\*.*"},
       1,
       "pkzip: D:\\NEW.ZIP: nothing to do: no files found"},
      {{"-ex", "-f", "D:\\SET.ZIP", "C:\\W\\*.DAT"}, 0, ""},  // nothing newer
      {{"-zz", "D:\\SET.ZIP", "C:\\W\\*.DAT"}, 2, "pkzip: unknown option -zz"},
      {{"-ex", "D:\\SET.ZIP"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const ProgramRun r = t.Pkzip(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.lastLine.empty()) {
      EXPECT_EQ(r.LastErrLine(), c.lastLine);
    }
    EXPECT_EQ(Slurp(t.d / "SET.ZIP"), before);
  }
  EXPECT_FALSE(fs::exists(t.d / "NEW.ZIP"));
  EXPECT_FALSE(fs::exists(t.d / "MISSING.ZIP"));

  // A damaged archive is not replaced by what could be salvaged from it.
  Spit(t.d / "BAD.ZIP", "PK\x03\x04 not really an archive");
  const ProgramRun bad = t.Pkzip({"-ex", "D:\\BAD.ZIP", "C:\\W\\*.DAT"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(Slurp(t.d / "BAD.ZIP"), "PK\x03\x04 not really an archive");
}

// Both programs write through a temporary file that is renamed over the
// target. A replaced archive keeps its mode and a new one gets 0666 less
// the umask. An extracted file takes the permission bits its entry brings
// (never setuid, setgid or sticky); an entry without them keeps the mode
// of the file it replaces, and a new file follows the umask.
TEST(Pkzip, ModesComeFromTheEntryTheReplacedFileOrTheUmask) {
  Drives t;
  const mode_t oldMask = ::umask(022);
  Spit(t.c / "W/A.DAT", "a");
  Spit(t.c / "W/B.DAT", "b");
  fs::permissions(t.c / "W/A.DAT", fs::perms(0755));
  fs::permissions(t.c / "W/B.DAT", fs::perms(0600));
  ASSERT_EQ(t.Pkzip({"D:\\OLD.ZIP", "C:\\W\\A.DAT"}).status, 0);
  fs::permissions(t.d / "OLD.ZIP", fs::perms(0640));
  ASSERT_EQ(t.Pkzip({"D:\\OLD.ZIP", "C:\\W\\B.DAT"}).status, 0);
  ASSERT_EQ(t.Pkzip({"D:\\NEW.ZIP", "C:\\W\\A.DAT"}).status, 0);
  Spit(t.d / "RAW.ZIP", RawZip({{"C.DAT", "c"}, {"D.DAT", "d"}, {"S.DAT", "s", 0104755}}));
  for (const char* name : {"A.DAT", "C.DAT"}) {
    Spit(t.c / "OUT" / name, "mine");
    fs::permissions(t.c / "OUT" / name, fs::perms(0600));
  }
  const ProgramRun r = t.Pkunzip({"-o", "D:\\OLD.ZIP", "D:\\RAW.ZIP", "C:\\OUT"});
  ::umask(oldMask);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::pair<fs::path, unsigned>> modes = {
      {t.d / "OLD.ZIP", 0600},  // 0640, but B.DAT in it grants the group nothing
      {t.d / "NEW.ZIP", 0644},
      {t.c / "OUT/A.DAT", 0755},  // the entry's bits over the replaced file's
      {t.c / "OUT/B.DAT", 0600},
      {t.c / "OUT/C.DAT", 0600},  // no bits: the replaced file's
      {t.c / "OUT/D.DAT", 0644},  // no bits, new: the umask
      {t.c / "OUT/S.DAT", 0755},  // setuid dropped
  };
  for (const auto& [path, mode] : modes) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), mode);
  }
  EXPECT_EQ(Slurp(t.c / "OUT/A.DAT"), "a");
  EXPECT_EQ(ReadArchive(t.d / "OLD.ZIP").size(), 2u);
  // Info-ZIP reads the modes as Unix ones.
  EXPECT_EQ(Shell(t.d, "zipinfo OLD.ZIP | grep -q '^-rwxr-xr-x .* unx .*A.DAT'"), 0);
}

TEST(Pkzip, InfoZipReadsLargeFilesInPiecesAndManyEntries) {
  Drives t;
  // Several pieces of text and of incompressible bytes in one entry.
  std::string big;
  for (int i = 0; big.size() < (13u << 20); ++i)
    big += "CALLER " + std::to_string(static_cast<long long>(i) * 7919 % 100003) + " on node 3\r\n";
  std::string noise(9u << 20, '\0');
  std::uint32_t x = 12345;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  Spit(t.c / "LOGS/CALLERS.LOG", big);
  Spit(t.c / "LOGS/NOISE.DAT", noise);
  Spit(t.c / "LOGS/EMPTY.TXT", "");
  Spit(t.c / "LOGS/TINY.TXT", "tiny");
  // Deflate, and bzip2 with its pieces joined into one stream (the small
  // file in deflate).
  for (const std::string level : {"-ex", "-eb"}) {
    SCOPED_TRACE(level);
    std::filesystem::remove_all(t.d / "out");
    std::filesystem::remove_all(t.d / "BACK");
    std::filesystem::create_directory(t.d / "BACK");
    const ProgramRun r = t.Pkzip({level, "D:\\LOGS.ZIP", "-P", "C:\\LOGS\\*.*"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Shell(t.d, "unzip -tq LOGS.ZIP"), 0);
    ASSERT_EQ(Shell(t.d, "mkdir out && cd out && unzip -q ../LOGS.ZIP"), 0);
    EXPECT_EQ(Slurp(t.d / "out/LOGS/CALLERS.LOG"), big);
    EXPECT_EQ(Slurp(t.d / "out/LOGS/NOISE.DAT"), noise);
    EXPECT_EQ(Slurp(t.d / "out/LOGS/EMPTY.TXT"), "");
    EXPECT_EQ(Slurp(t.d / "out/LOGS/TINY.TXT"), "tiny");
    const std::string methods = level == "-eb" ? "BZip2" : "Defl:";
    EXPECT_EQ(Shell(t.d, "unzip -v LOGS.ZIP LOGS/CALLERS.LOG | grep -q " + methods), 0);
    const ProgramRun back = t.Pkunzip({"-d", "-o", "D:\\LOGS.ZIP", "D:\\BACK\\"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(Slurp(t.d / "BACK/LOGS/CALLERS.LOG"), big);
    EXPECT_EQ(Slurp(t.d / "BACK/LOGS/NOISE.DAT"), noise);
    if (level != "-eb") continue;
    // pkunzip decodes the pieces of a bzip2 entry in parallel where the
    // entry's piece index says they lie. An index that is not well formed,
    // or one that points at the wrong bits, only costs that speed.
    const std::string archive = Slurp(t.d / "LOGS.ZIP");
    const std::size_t field = archive.rfind(std::string("KX", 2));
    ASSERT_NE(field, std::string::npos);
    for (const auto& [what, at, delta] : {std::tuple{"version", field + 4, 1},
                                          std::tuple{"second start bit", field + 4 + 6 + 16, 1}}) {
      SCOPED_TRACE(what);
      std::string changed = archive;
      changed[at] = static_cast<char>(changed[at] + delta);
      Spit(t.d / "CHANGED.ZIP", changed);
      std::filesystem::remove_all(t.d / "BACK");
      std::filesystem::create_directory(t.d / "BACK");
      const ProgramRun again = t.Pkunzip({"-d", "-o", "D:\\CHANGED.ZIP", "D:\\BACK\\"});
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(Slurp(t.d / "BACK/LOGS/CALLERS.LOG"), big);
      EXPECT_EQ(Slurp(t.d / "BACK/LOGS/NOISE.DAT"), noise);
    }
    std::filesystem::remove(t.d / "CHANGED.ZIP");
  }
  // Info-ZIP's zip adds to it without complaint.
  Spit(t.c / "LOGS/LATE.TXT", "late");
  EXPECT_EQ(Shell(t.c, "zip -q " + (t.d / "LOGS.ZIP").string() + " LOGS/LATE.TXT"), 0);
  EXPECT_EQ(Shell(t.d, "unzip -tq LOGS.ZIP"), 0);

  // More than 65,535 entries needs the ZIP64 end records.
  for (int i = 0; i < 65540; ++i)
    Spit(t.c / "MANY" / (std::to_string(i) + ".TXT"), std::to_string(i));
  const ProgramRun many = t.Pkzip({"-e1", "D:\\MANY.ZIP", "C:\\MANY\\*.TXT"});
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(Shell(t.d, "unzip -tq MANY.ZIP"), 0);
  const auto entries = ReadArchive(t.d / "MANY.ZIP");
  EXPECT_EQ(entries.size(), 65540u);
  EXPECT_EQ(entries.at("65539.TXT"), "65539");
}

// An entry over 4 GiB keeps its sizes in ZIP64 fields of both headers.
// The file is sparse (a few bytes written at each end), but extracting it
// writes all of it, so the test needs that much free space.
TEST(Pkzip, EntryOver4GiBKeepsItsSizeInZip64Fields) {
  Drives t;
  constexpr std::uint64_t kSize = 4400000000;
  if (fs::space(t.d).available < 3 * kSize)
    GTEST_SKIP() << "needs 13 GB free to extract a 4.4 GB file";
  {
    std::ofstream big(t.c / "BIG.DAT", std::ios::binary);
    big << "head";
    big.seekp(static_cast<std::streamoff>(kSize - 4));
    big << "tail";
  }
  ASSERT_EQ(fs::file_size(t.c / "BIG.DAT"), kSize);
  const ProgramRun r = t.Pkzip({"-e1", "D:\\BIG.ZIP", "C:\\BIG.DAT"});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::remove(t.c / "BIG.DAT");
  // Info-ZIP takes the size from the central directory and finds the data
  // after the local header's ZIP64 field.
  EXPECT_EQ(Shell(t.d, "zipinfo -l BIG.ZIP | grep -q ' 4400000000 '"), 0);
  EXPECT_EQ(Shell(t.d, "test \"$(unzip -p BIG.ZIP | head -c 4)\" = head"), 0);
  fs::create_directory(t.d / "OUT");
  const ProgramRun back = t.Pkunzip({"-o", "D:\\BIG.ZIP", "D:\\OUT\\"});
  ASSERT_EQ(back.status, 0) << back.err;  // CRC and size checked
  EXPECT_EQ(fs::file_size(t.d / "OUT/BIG.DAT"), kSize);
  std::ifstream in(t.d / "OUT/BIG.DAT", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(kSize - 4));
  std::string tail(4, '\0');
  in.read(tail.data(), 4);
  EXPECT_EQ(tail, "tail");
  fs::remove(t.d / "OUT/BIG.DAT");
}

// The pieces of a large file, and so the archive's bytes, follow from the
// data and the options, never from the number of compression threads.
TEST(Pkzip, TheSameBoardGivesTheSameBytesOnAnyNumberOfThreads) {
  Drives t;
  const auto log = [](std::size_t size, int seed) {
    std::string text;
    for (long long i = seed; text.size() < size; ++i)
      text += "Caller #" + std::to_string(i * 7919 % 100003) + " on node " + std::to_string(i % 7) +
              "\r\n";
    return text;
  };
  Spit(t.c / "KX/CALLERS.LOG", log(6u << 20, 1));
  Spit(t.c / "KX/HEYSYSOP.LOG", log((5u << 20) / 2, 2));
  Spit(t.c / "KX/LOGON.BBS", log(3000, 3));
  Spit(t.c / "KX/NEWS.BBS", log(9000, 4));
  for (const auto& e : fs::directory_iterator(t.c / "KX")) SetMtime(e.path(), 1000000000);
  for (const char* level : {"-ex", "-eb"}) {
    SCOPED_TRACE(level);
    std::string first;
    for (const char* threads : {"-j1", "-j2", "-j15"}) {
      const ProgramRun r = t.Pkzip({level, threads, "D:\\SAME.ZIP", "-P", "C:\\KX\\*.*"});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string archive = Slurp(t.d / "SAME.ZIP");
      fs::remove(t.d / "SAME.ZIP");
      if (first.empty()) first = archive;
      // Compared as a flag: the archives are megabytes.
      EXPECT_TRUE(archive == first)
          << threads << ": " << archive.size() << " bytes, -j1 " << first.size();
    }
  }
}

// A share of the machine given in the environment (as kxvault gives each of
// the archivers it runs side by side) changes how many workers run, never
// the bytes; a value of another form is ignored.
TEST(Pkzip, AShareOfTheMachineGivesTheSameBytes) {
  Drives t;
  std::string log;
  for (long long i = 0; log.size() < (5u << 20); ++i)
    log += "Caller #" + std::to_string(i * 7919 % 100003) + " on node " + std::to_string(i % 7) +
           "\r\n";
  Spit(t.c / "KX/CALLERS.LOG", log);
  Spit(t.c / "KX/LOGON.BBS", log.substr(0, 5000));
  for (const auto& e : fs::directory_iterator(t.c / "KX")) SetMtime(e.path(), 1000000000);
  const std::vector<std::vector<std::string>> shares = {{},
                                                        {"PKZIP_WORKERS=1"},
                                                        {"PKZIP_MEMORY=1"},
                                                        {"PKZIP_WORKERS=3", "PKZIP_MEMORY=20"},
                                                        {"PKZIP_WORKERS=64", "PKZIP_MEMORY=4096"},
                                                        {"PKZIP_WORKERS=0", "PKZIP_MEMORY=-5"},
                                                        {"PKZIP_WORKERS=two", "PKZIP_MEMORY=1e3"}};
  for (const char* level : {"-ex", "-eb"}) {
    SCOPED_TRACE(level);
    std::string first;
    for (const auto& share : shares) {
      t.extraEnv = share;
      const ProgramRun r = t.Pkzip({level, "D:\\SHARE.ZIP", "-P", "C:\\KX\\*.*"});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string archive = Slurp(t.d / "SHARE.ZIP");
      fs::remove(t.d / "SHARE.ZIP");
      if (first.empty()) first = archive;
      EXPECT_TRUE(archive == first) << (share.empty() ? "" : share.front()) << ": "
                                    << archive.size() << " bytes, " << first.size() << " without";
    }
  }
}

TEST(Pkzip, KilledFreshenLeavesTheOldArchiveAndNoArchiveLookalike) {
  Drives t;
  std::string log;
  for (int i = 0; log.size() < (48u << 20); ++i)
    log +=
        "Caller #" + std::to_string(static_cast<long long>(i) * 31337 % 999983) + " logged off\r\n";
  Spit(t.c / "KX/CALLERS.LOG", log);
  SetMtime(t.c / "KX/CALLERS.LOG", 1000000000);
  ASSERT_EQ(t.Pkzip({"-e1", "D:\\CALLERS.ZIP", "-P", "C:\\KX\\CALLERS.LOG"}).status, 0);
  const std::string before = Slurp(t.d / "CALLERS.ZIP");
  Spit(t.c / "KX/CALLERS.LOG", log + log);
  for (int delayMs : {0, 30, 150}) {
    SCOPED_TRACE(delayMs);
    const pid_t pid =
        t.Start("pkzip", {"-e12", "-j2", "-f", "D:\\CALLERS.ZIP", "-P", "C:\\KX\\CALLERS.LOG"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(pid, SIGKILL);
    t.Wait(pid);
    EXPECT_EQ(Slurp(t.d / "CALLERS.ZIP"), before);
  }
  // The restore's wildcard takes only the real archive.
  const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\*.ZIP", "C:\\"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(t.c / "KX/CALLERS.LOG"), log);
}

}  // namespace
}  // namespace kx::ziptest
