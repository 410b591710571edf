// Names made to attack a terminal or a log (escape sequences, CR LF, C1
// controls, bytes that are not UTF-8) are printed only escaped by both
// programs; names that are empty or hold NUL bytes are refused.
#include <gtest/gtest.h>

#include "archiver_fixture.h"
#include "platform/os/utf8.h"

namespace kx::ziptest {
namespace {

// The first raw control byte of the output (C0 other than the line feed
// that ends each line, DEL, a C1 character or a byte that is not UTF-8),
// with what stands around it; empty when there is none.
std::string RawControl(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    const std::size_t n = c < 0x80 ? 1 : Utf8SequenceAt(s, i, cp);
    if ((c < 0x20 && c != '\n') || c == 0x7F || n == 0 || (cp >= 0x80 && cp < 0xA0))
      return s.substr(i < 20 ? 0 : i - 20, 40);
    i += n;
  }
  return {};
}

void ExpectClean(const ProgramRun& r) {
  EXPECT_EQ(RawControl(r.out), "") << "in standard output";
  EXPECT_EQ(RawControl(r.err), "") << "in standard error";
}

// Host names no terminal should receive raw, with how each is printed.
struct HostileName {
  std::string name, shown;
};
const std::vector<HostileName>& HostileNames() {
  static const std::vector<HostileName> names = {
      {"clear\x1b[2J", "clear\\x1b[2J"},
      {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07"},
      {"clip\x1b]52;c;cm0gLXJmIH4=\x07", "clip\\x1b]52;c;cm0gLXJmIH4=\\x07"},
      {"bell\x07", "bell\\x07"},
      {"crlf\r\npkzip: forged", "crlf\\x0d\\x0apkzip: forged"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},
      {"notutf8\xff\xfe", "notutf8\\xff\\xfe"},
      {"del\x7f", "del\\x7f"},
  };
  return names;
}

// pkzip's lines for host files, and pkunzip's listing, test and extraction
// of the archive it made (which keeps the exact names).
TEST(HostileNames, HostFilesArePrintedEscapedAndRoundTrip) {
  Drives t;
  for (const HostileName& h : HostileNames()) Spit(t.c / "SRC" / h.name, "x");
  const ProgramRun zipped = t.Pkzip({"-a", "D:\\H.ZIP", "C:\\SRC\\*.*"});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  ExpectClean(zipped);
  for (const HostileName& h : HostileNames())
    EXPECT_NE(zipped.out.find("Adding: " + h.shown + "\n"), std::string::npos) << h.shown;

  fs::create_directories(t.d / "OUT");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-v", "D:\\H.ZIP"},
                                               {"-t", "D:\\H.ZIP"},
                                               {"-d", "-o", "D:\\H.ZIP", "D:\\OUT"}}) {
    SCOPED_TRACE(args.front());
    const ProgramRun r = t.Pkunzip(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectClean(r);
    for (const HostileName& h : HostileNames())
      EXPECT_NE(r.out.find(h.shown), std::string::npos) << h.shown;
  }
  for (const HostileName& h : HostileNames()) EXPECT_EQ(Slurp(t.d / "OUT" / h.name), "x");
}

// Refused entries are named on standard error, escaped, and so is the
// first problem in extraction's summary line (the one a caller may keep).
TEST(HostileNames, RefusedEntriesArePrintedEscaped) {
  Drives t;
  std::vector<RawEntry> entries;
  for (const HostileName& h : HostileNames()) {
    // Stored names are code page 437, where bytes from 128 up are letters;
    // an exact host name carries the UTF-8 ones (a link is refused).
    entries.push_back({"../" + h.name, "x"});
    entries.push_back({"link", "target", 0120777, false, ExactNameField("l-" + h.name)});
  }
  entries.push_back({"GOOD.TXT", "fine"});
  Spit(t.d / "EVIL.ZIP", RawZip(entries));
  fs::create_directories(t.d / "OUT");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "D:\\EVIL.ZIP"},
                                               {"-v", "D:\\EVIL.ZIP"},
                                               {"-d", "-o", "D:\\EVIL.ZIP", "D:\\OUT"}}) {
    SCOPED_TRACE(args.front());
    const ProgramRun r = t.Pkunzip(args);
    ExpectClean(r);
    if (args.front() == "-v") continue;  // a listing refuses nothing
    EXPECT_EQ(r.status, 1);
    for (const HostileName& h : HostileNames())
      EXPECT_NE(r.err.find("l-" + h.shown + ": refused: a link"), std::string::npos) << h.shown;
    if (args.front() == "-d") {  // extraction's summary names the first problem
      EXPECT_NE(r.LastErrLine().find("\\x1b[2J"), std::string::npos) << r.LastErrLine();
    }
  }
  EXPECT_EQ(Snapshot(t.d / "OUT"), (std::map<std::string, std::string>{{"GOOD.TXT", "fine"}}));
}

// A name that is empty or holds a NUL byte (which the ZIP library hands
// over as a blank) is refused; the good entry beside it still arrives, and
// nothing is written beside the destination. A real blank is a name.
TEST(HostileNames, EmptyAndNulNamesAreRefused) {
  struct Case {
    const char* what;
    std::string name;
    int status;
    std::map<std::string, std::string> written;  // besides GOOD.TXT
  };
  const std::vector<Case> cases = {
      {"only NUL bytes", std::string(3, '\0'), 1, {}},
      {"NUL inside", std::string("a\0b.txt", 7), 1, {}},
      {"NUL at the end", std::string("a.txt\0", 6), 1, {}},
      {"NUL in a folder", std::string("d\0/f.txt", 8), 1, {}},
      {"empty", "", 1, {}},
      {"only a separator", "/", 1, {}},
      {"blanks are a name", "a b.txt", 0, {{"a b.txt", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives t;
    Spit(t.d / "SENTINEL/keep.txt", "sentinel");
    fs::create_directories(t.d / "DEST");
    Spit(t.d / "EVIL.ZIP", RawZip({{c.name, "x"}, {"GOOD.TXT", "fine"}}));
    const ProgramRun tested = t.Pkunzip({"-t", "D:\\EVIL.ZIP"});
    EXPECT_EQ(tested.status, c.status) << tested.out;
    ExpectClean(tested);
    const ProgramRun r = t.Pkunzip({"-d", "-o", "D:\\EVIL.ZIP", "D:\\DEST"});
    EXPECT_EQ(r.status, c.status) << r.err;
    ExpectClean(r);
    if (c.status != 0) {
      EXPECT_NE(r.err.find(": refused: "), std::string::npos) << r.err;
    }
    std::map<std::string, std::string> want = c.written;
    want["GOOD.TXT"] = "fine";
    EXPECT_EQ(Snapshot(t.d / "DEST"), want);
    EXPECT_EQ(Snapshot(t.d / "SENTINEL"),
              (std::map<std::string, std::string>{{"keep.txt", "sentinel"}}));
  }
}

}  // namespace
}  // namespace kx::ziptest
