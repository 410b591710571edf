// The log entry of a run ended by a signal: the time written without the C
// library's clock conversion, and the entry appended whole, on a line of
// its own, only to a log that exists.
#include "platform/terminal/signal_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_devices.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;
using kx::testing::TempDrives;

TEST(SignalLog, TimeOnDateMatchesTheCalendar) {
  // Epoch, before it, leap days, century years with and without a leap day.
  for (const long long t : {0LL, -1LL, 951782400LL, 951868799LL, 4107542399LL, 4107542400LL,
                            1798156799LL, 253402300799LL}) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[32];
    std::strftime(want, sizeof want, "%H:%M:%S on %m-%d-%Y", &tm);
    char got[kTimeOnDateSize];
    FormatTimeOnDate(t, got);
    EXPECT_EQ(std::string(got, sizeof got), want) << t;
  }
}

TEST(SignalLog, EntryIsAppendedOnALineOfItsOwn) {
  TempDrives drives;
  const fs::path log = drives.Map('C') / "KXVAULT.CFG";
  const std::string head = " \r\n---\r\nKXVAULT /B was ended by ";
  struct Case {
    std::string before;
    std::string joint;  // what comes between the old text and the entry
  };
  for (const Case& c : {Case{"", ""}, Case{"line\r\n", ""}, Case{"half an ent", "\r\n"},
                        Case{"x", "\r\n"}, Case{"cr\r", "\r\n"}}) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << c.before;
    SignalLogEntry entry;
    ASSERT_TRUE(ArmSignalLogEntry(entry, log.string(), head));
    WriteSignalLogEntry(entry, SIGQUIT);
    DisarmSignalLogEntry(entry);
    const std::string text = Slurp(log);
    const std::string lead = c.before + c.joint + head + "SIGQUIT at ";
    ASSERT_EQ(text.substr(0, lead.size()), lead) << c.before;
    EXPECT_EQ(text.size(), lead.size() + kTimeOnDateSize + 2) << c.before;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

TEST(SignalLog, NothingIsWrittenWhenDisarmedOrWithoutALog) {
  TempDrives drives;
  const fs::path root = drives.Map('C');
  SignalLogEntry entry;
  ASSERT_TRUE(ArmSignalLogEntry(entry, (root / "KXVAULT.CFG").string(), "head "));
  WriteSignalLogEntry(entry, SIGTERM);
  EXPECT_FALSE(fs::exists(root / "KXVAULT.CFG")) << "a log is never created";

  std::ofstream(root / "KXVAULT.CFG", std::ios::binary) << "settings\r\n";
  DisarmSignalLogEntry(entry);
  WriteSignalLogEntry(entry, SIGTERM);
  EXPECT_EQ(Slurp(root / "KXVAULT.CFG"), "settings\r\n");
  EXPECT_FALSE(ArmSignalLogEntry(entry, (root / "NO" / "KXVAULT.CFG").string(), "head "));
  EXPECT_FALSE(ArmSignalLogEntry(entry, (root / "KXVAULT.CFG").string(), std::string(600, 'h')));
}

}  // namespace
}  // namespace kx
