// What the archives keep beside bytes, names and modes, so that a restore
// on a new machine brings back a board that runs: owners, names every
// unzip writes as Linux spells them, incompressible data stored, and a
// change of mode alone freshened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "archiver_fixture.h"

namespace kx::ziptest {
namespace {

bool Have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string RandomBytes(std::size_t n) {
  std::mt19937_64 rng(20);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Owned {
  uid_t uid;
  gid_t gid;
  unsigned mode;
};
Owned Stat(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_uid, st.st_gid, static_cast<unsigned>(st.st_mode & 07777)};
}

// The method and Unix mode of each entry, read through libzip.
struct EntryInfo {
  std::uint16_t method;
  std::uint64_t size, compressed;
  unsigned mode;
};
std::map<std::string, EntryInfo> Entries(const fs::path& archive) {
  std::map<std::string, EntryInfo> out;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(za, idx, 0, &st);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, idx, 0, &opsys, &attributes);
    out[st.name] = {st.comp_method, st.size, st.comp_size, (attributes >> 16) & 07777};
  }
  zip_discard(za);
  return out;
}

// A restore as root gives each file the owner and group it was stored
// with; a file replaced by an entry that holds no owner keeps its own.
TEST(Owners, ComeBackWhenRestoredAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  Drives t;
  Spit(t.c / "KX/USERS.DAT", "private");
  fs::permissions(t.c / "KX/USERS.DAT", fs::perms(0600));
  ASSERT_EQ(::chown((t.c / "KX/USERS.DAT").c_str(), 1234, 2345), 0);
  Spit(t.c / "KX/CALLERS.LOG", "log");
  ASSERT_EQ(::chown((t.c / "KX/CALLERS.LOG").c_str(), 1234, 1234), 0);
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\SET.ZIP", "-P", "C:\\KX\\*.*"}).status, 0);
  fs::remove_all(t.c / "KX");
  const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\SET.ZIP", "C:\\"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Owned users = Stat(t.c / "KX/USERS.DAT");
  EXPECT_EQ(users.uid, 1234u);
  EXPECT_EQ(users.gid, 2345u);
  EXPECT_EQ(users.mode, 0600u);
  EXPECT_EQ(Stat(t.c / "KX/CALLERS.LOG").uid, 1234u);

  // An archive from elsewhere, without owners, over the board's file.
  Spit(t.d / "PLAIN.ZIP", RawZip({{"KX/USERS.DAT", "from a DOS archive", 0}}));
  ASSERT_EQ(t.Pkunzip({"-d", "-o", "D:\\PLAIN.ZIP", "C:\\"}).status, 0);
  EXPECT_EQ(Slurp(t.c / "KX/USERS.DAT"), "from a DOS archive");
  EXPECT_EQ(Stat(t.c / "KX/USERS.DAT").uid, 1234u);
  EXPECT_EQ(Stat(t.c / "KX/USERS.DAT").gid, 2345u);
}

// The names a board may hold, as the other readers write them.
const std::vector<std::string> kNames = {
    "KX/\xC3\x9C"
    "bersicht.DAT",                     // in code page 437 and Latin-1
    "KX/\xE2\x96\x91\xE2\x96\x92.DAT",  // in code page 437 only
    "KX/\xE2\x82\xAC.DAT",              // in no code page 437: UTF-8 flag
    "KX/A\\B.DAT",                      // a backslash: a stand-in for DOS
    "KX/WHAT?.DAT",                     // a wildcard: a stand-in for DOS
};

// Info-ZIP's unzip, 7-Zip and libarchive write every name as the board
// spells it, and unzip finds each by that name (a backslash, which quotes
// in unzip's patterns, written twice).
TEST(Names, OtherReadersWriteTheLinuxName) {
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"unzip", "unzip -q -o ../SET.ZIP"},
      {"7z", "7z x -y ../SET.ZIP"},
      {"bsdtar", "bsdtar -xf ../SET.ZIP"},
  };
  Drives t;
  for (const auto& n : kNames) Spit(t.c / n, n);
  ASSERT_EQ(t.Pkzip({"-ex", "D:\\SET.ZIP", "-P", "C:\\KX\\*.*"}).status, 0);
  bool ran = false;
  for (const auto& [tool, command] : tools) {
    if (!Have(tool)) continue;
    ran = true;
    SCOPED_TRACE(tool);
    fs::remove_all(t.d / "OUT");
    fs::create_directories(t.d / "OUT");
    ASSERT_EQ(Shell(t.d / "OUT", command), 0);
    for (const auto& n : kNames) EXPECT_EQ(Slurp(t.d / "OUT" / n), n) << n;
  }
  if (!Have("unzip")) GTEST_SKIP() << "unzip is not installed";
  for (const auto& n : kNames) {
    SCOPED_TRACE(n);
    fs::remove_all(t.d / "ONE");
    fs::create_directories(t.d / "ONE");
    std::string pattern;
    for (char c : n) pattern += c == '\\' ? std::string("\\\\\\\\") : std::string(1, c);
    ASSERT_EQ(Shell(t.d / "ONE", "unzip -q ../SET.ZIP \"" + pattern + "\""), 0);
    EXPECT_EQ(Slurp(t.d / "ONE" / n), n);
  }
  if (!ran) GTEST_SKIP() << "none of unzip, 7z and bsdtar is installed";
}

// pkunzip takes the Unicode path of an archive from elsewhere only when its
// CRC is that of the stored name.
TEST(Names, PkunzipTakesAUnicodePathWhoseCrcMatches) {
  const std::string stored = "KX/UBERSICHT.DAT";
  const std::string host =
      "KX/\xC3\x9C"
      "bersicht.DAT";
  const auto field = [&](std::uint32_t crc) {
    std::string f;
    Le(f, 0x7075, 2);
    Le(f, 5 + host.size(), 2);
    Le(f, 1, 1);
    Le(f, crc, 4);
    return f + host;
  };
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {{crc, host}, {crc ^ 1, stored}};
  for (const auto& [fieldCrc, written] : cases) {
    SCOPED_TRACE(written);
    Drives t;
    Spit(t.d / "UP.ZIP", RawZip({{stored, "data", 0, false, field(fieldCrc)}}));
    ASSERT_EQ(t.Pkunzip({"-d", "D:\\UP.ZIP", "C:\\"}).status, 0);
    EXPECT_EQ(Snapshot(t.c), (std::map<std::string, std::string>{{"KX/", ""}, {written, "data"}}));
  }
}

// Data that does not shrink is stored, whatever the level and however
// many pieces it is compressed in.
TEST(Incompressible, DataIsStoredInEveryMode) {
  const std::string random = RandomBytes(2000000);
  for (const char* level : {"-ex", "-en", "-es", "-eb", "-e12"}) {
    for (const char* threads : {"-j1", "-j4"}) {
      SCOPED_TRACE(std::string(level) + " " + threads);
      Drives t;
      Spit(t.c / "KX/RANDOM.DAT", random);
      Spit(t.c / "KX/TEXT.DAT", std::string(100000, 'x'));
      ASSERT_EQ(t.Pkzip({level, threads, "D:\\SET.ZIP", "C:\\KX\\*.*"}).status, 0);
      const auto entries = Entries(t.d / "SET.ZIP");
      EXPECT_EQ(entries.at("RANDOM.DAT").method, ZIP_CM_STORE);
      EXPECT_EQ(entries.at("RANDOM.DAT").compressed, random.size());
      EXPECT_NE(entries.at("TEXT.DAT").method, ZIP_CM_STORE);
      EXPECT_EQ(ReadArchive(t.d / "SET.ZIP").at("RANDOM.DAT"), random);
    }
  }
}

// A change of mode alone is freshened; the same mode is not.
TEST(Freshen, TakesAChangeOfModeAlone) {
  for (const unsigned mode : {0600u, 0644u}) {
    SCOPED_TRACE(mode);
    Drives t;
    Spit(t.c / "KX/USERS.DAT", "users");
    fs::permissions(t.c / "KX/USERS.DAT", fs::perms(0644));
    ASSERT_EQ(t.Pkzip({"-ex", "D:\\SET.ZIP", "-P", "C:\\KX\\USERS.DAT"}).status, 0);
    fs::permissions(t.c / "KX/USERS.DAT", fs::perms(mode));
    const ProgramRun r = t.Pkzip({"-ex", "-f", "D:\\SET.ZIP", "-P", "C:\\KX\\USERS.DAT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Freshening") != std::string::npos, mode != 0644);
    EXPECT_EQ(Entries(t.d / "SET.ZIP").at("KX/USERS.DAT").mode, mode);
  }
}

// An archive grants group or other read access only when every entry in
// it does, on top of the umask, and never more than the archive it
// replaces.
TEST(ArchiveModes, AreAsPrivateAsTheFilesInThem) {
  struct Case {
    const char* what;
    std::vector<unsigned> files;
    int before;  // the archive's mode before the run; -1: a new archive
    unsigned after;
  };
  const std::vector<Case> cases = {
      {"every file readable", {0644, 0644}, -1, 0644},
      {"one private file", {0644, 0600}, -1, 0600},
      {"one file for the group", {0644, 0640}, -1, 0640},
      {"a private archive replaced", {0644}, 0600, 0600},
      {"a readable archive taking a private file", {0600}, 0644, 0600},
  };
  const mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const fs::path f = t.c / "KX" / ("F" + std::to_string(i) + ".DAT");
      Spit(f, "data");
      fs::permissions(f, fs::perms(c.files[i]));
    }
    if (c.before >= 0) {
      Spit(t.c / "KX/OLD.DAT", "old");
      ASSERT_EQ(t.Pkzip({"D:\\SET.ZIP", "C:\\KX\\OLD.DAT"}).status, 0);
      fs::permissions(t.d / "SET.ZIP", fs::perms(c.before));
    }
    ASSERT_EQ(t.Pkzip({"-ex", "D:\\SET.ZIP", "C:\\KX\\F*.DAT"}).status, 0);
    EXPECT_EQ(Stat(t.d / "SET.ZIP").mode, c.after);
  }
  ::umask(mask);
}

}  // namespace
}  // namespace kx::ziptest
