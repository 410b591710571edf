// The free-space test of the backup drive: DOS service 36h answered in
// 16-bit registers, the product held in single precision, and its display.
#include <cmath>
#include <cstdint>
#include <string>

#include "config/dialogue.h"
#include "platform/os/cp437.h"

namespace kx {

namespace {

constexpr std::size_t kFreeBytesField = 11;  // "###,###,###"

// Decimal digits with a comma between each group of three.
std::string GroupThousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string grouped;
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  grouped = digits.substr(0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) grouped += "," + digits.substr(i, 3);
  return grouped;
}

}  // namespace

float FreeBytesFrom(const FreeSpaceRegisters& registers) {
  // Each factor goes through float first, so the product is formed and kept
  // in single precision whatever its size.
  const float clusters = static_cast<float>(registers.availableClusters);
  const float sectors = static_cast<float>(registers.sectorsPerCluster);
  const float bytes = static_cast<float>(registers.bytesPerSector);
  const float freeBytes = clusters * sectors * bytes;
  return freeBytes;
}

std::string FreeSpaceAnswer(float freeBytes) { return freeBytes >= kMinFreeBytes ? "OK" : "NOK"; }

std::string FormatFreeBytes(float freeBytes) {
  // A whole number, rounded half away from zero; the count is never negative.
  const double rounded = std::floor(static_cast<double>(freeBytes) + 0.5);
  const std::string grouped = GroupThousands(rounded > 0 ? static_cast<std::uint64_t>(rounded) : 0);
  if (grouped.size() > kFreeBytesField) return "%" + grouped;
  return std::string(kFreeBytesField - grouped.size(), ' ') + grouped;
}

void MeasureFreeSpace(Session& s) {
  const char drive = s.pf.dos.CurrentDrive();
  s.freeBytes = FreeBytesFrom(s.pf.dos.FreeSpace(drive));
}

void TestFreeSpace(Session& s, std::string& result) {
  MeasureFreeSpace(s);
  result = FreeSpaceAnswer(s.freeBytes);
}

void CheckBackupDrive(Session& s, const std::string& driveSpec, std::string& result) {
  const char letter = driveSpec.empty() ? 'A' : UpperAscii(driveSpec[0]);
  if (letter == 'A' || letter == 'B') return;
  // A letter with no drive (68), no medium (71) or an unformatted one (72)
  // fails here and goes to the error trap, which names the backup drive
  // held in the settings: while the drive is tested that is the letter
  // typed, not the one of the file or none at all.
  const std::string held = s.settings.backupDrive;
  s.settings.backupDrive = std::string(1, letter);
  s.pf.dos.ChangeDrive(letter);
  TestFreeSpace(s, result);
  s.pf.dos.ChangeDrive(s.workDrive);
  s.settings.backupDrive = held;
}

}  // namespace kx
