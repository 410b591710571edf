// The /C configuration dialogue and review, the /D purge and the /L viewer.
#pragma once

#include <string>

#include "console/session.h"

namespace kx {

constexpr float kMinFreeBytes = 400000.0f;

[[noreturn]] void ConfigDialogue(Session& s);
[[noreturn]] void ReviewConfig(Session& s);
[[noreturn]] void PurgeLog(Session& s);
[[noreturn]] void ListConfig(Session& s);
[[noreturn]] void ViewConfigFile(Session& s);

void CheckBackupDrive(Session& s, const std::string& driveSpec, std::string& result);
void TestFreeSpace(Session& s, std::string& result);
void MeasureFreeSpace(Session& s);
// freeBytes as "###,###,###": right-aligned in 11 characters with commas;
// a value too wide is printed whole after a percent sign.
std::string FormatFreeBytes(float freeBytes);

}  // namespace kx
