// The free-space test of the backup drive and the display of its result.
#include <gtest/gtest.h>

#include <string>

#include "config/dialogue.h"
#include "config_fixture.h"
#include "platform/os/run_error.h"

namespace kx::testing {
namespace {

TEST(FreeSpaceTest, RegistersGiveFreeBytesAndTheVerdict) {
  const struct {
    FreeSpaceRegisters registers;  // AX sectors/cluster, BX clusters, CX bytes/sector
    float freeBytes;
    const char* answer;
  } cases[] = {
      {{1, 3125, 128, 9}, 400000.0f, "OK"},      // exactly the minimum
      {{1, 3124, 128, 9}, 399872.0f, "NOK"},     // one cluster short
      {{8, 40000, 512, 0}, 163840000.0f, "OK"},  // clusters above 32767 count whole
      {{64, 65535, 512, 65535}, 2147450880.0f, "OK"}, {{4, 0, 512, 100}, 0.0f, "NOK"},
  };
  for (const auto& c : cases) {
    const float bytes = FreeBytesFrom(c.registers);
    EXPECT_EQ(bytes, c.freeBytes);
    EXPECT_EQ(FreeSpaceAnswer(bytes), c.answer) << bytes;
  }
  EXPECT_EQ(FreeSpaceAnswer(399999.0f), "NOK");
}

TEST(FreeSpaceTest, FormatsElevenColumnsWithThousandsCommas) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "          0"},
      {512.0f, "        512"},
      {400000.0f, "    400,000"},
      {163840000.0f, "163,840,000"},
      {999999936.0f, "999,999,936"},
      // Too wide for the field: printed whole after a percent sign.
      {1.0e9f, "%1,000,000,000"},
      {2147450880.0f, "%2,147,450,880"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFreeBytes(c.value), c.text);
}

TEST(FreeSpaceTest, CheckBackupDriveMeasuresOnlyDrivesCToH) {
  SessionRig rig;
  rig.drives.Map('D');
  rig.pf.dos = Dos(rig.drives.Roots(), 'C');

  std::string result = "untouched";
  CheckBackupDrive(rig.s, "a:", result);
  CheckBackupDrive(rig.s, "B:", result);
  EXPECT_EQ(result, "untouched");

  CheckBackupDrive(rig.s, "d:", result);
  EXPECT_EQ(result, FreeSpaceAnswer(rig.s.freeBytes));
  EXPECT_GT(rig.s.freeBytes, 0.0f);
  EXPECT_EQ(rig.pf.dos.CurrentDrive(), 'C');  // the work drive is current again

  try {
    CheckBackupDrive(rig.s, "E:", result);
    FAIL() << "an unmapped drive must fail";
  } catch (const RunError& e) {
    EXPECT_EQ(e.Number(), 68);
  }
}

}  // namespace
}  // namespace kx::testing
