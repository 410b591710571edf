// A small KORVAX board on temporary drives, run through the whole program
// in-process: C: holds the board and \KXSAVE, D: is the backup drive.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/startup.h"
#include "platform/os/run_error.h"
#include "support/fake_devices.h"
#include "support/tiny_disk.h"

namespace kx::testing {

// The fake clock's stamps as the log writes them.
inline const std::string kStamp = "03-07-2024 at 14:05:09";
inline const std::string kTimeOnDate = "14:05:09 on 03-07-2024";

// How many log entries hold `text`.
inline std::size_t CountWith(const std::vector<std::string>& log, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [&](const std::string& e) { return e.find(text) != e.npos; }));
}

struct BoardConfig {
  std::string backupDrive = "D";
  std::string writeResults = "Y";
  std::string backupProcedure = "F";
  std::string dateFormat = "MM-DD-YY";
  std::string audioAlert = "N";
  std::string backupCallerLogs = "Y";
  std::string homeDir = "C:\\KX\\";
  std::string workDir = "C:\\KX\\WORK\\";
  std::string displayDir = "C:\\KX\\DISPLAY\\";
};

// Every board file by its path below C:\, and the archive it belongs in.
struct BoardFile {
  const char* path;
  const char* archive;
};
inline const std::vector<BoardFile> kBoardFiles = {
    {"AUTOEXEC.BAT", "AUTOEXEC.ZIP"},
    {"CONFIG.SYS", "CONFIG.ZIP"},
    {"KX/DISPLAY/WELCOME.CLR", "KX-CLR.ZIP"},
    {"KX/DISPLAY/LOGOFF.CLR", "KX-CLR.ZIP"},
    {"KX/DISPLAY/WELCOME.BBS", "KX-BBS.ZIP"},
    {"KX/WORK/NEWUSER.QUE", "KX-QUE.ZIP"},
    {"KX/WORK/NEWUSER.REP", "KX-REP.ZIP"},
    {"KX/DISPLAY/WELCOME.RIP", "KX-RIP.ZIP"},
    {"KX/KORVAX.SYS", "MAINSYS.ZIP"},
    {"KX/USERS.DAT", "MAINDAT.ZIP"},
    {"KX/WORK/MSGS.DAT", "WORKDAT.ZIP"},
    {"KX/WORK/CONF.PTR", "WORKPTR.ZIP"},
    {"KX/WORK/CALLERS.LOG", "CALLERS.ZIP"},
    {"KX/WORK/HEYSYSOP.LOG", "KXHEYSYS.ZIP"},
    {"KX/MAIN.MNU", "KX-MNU.ZIP"},
    {"KX/START.BAT", "KX-BAT.ZIP"},
    {"KX/WORK/EVENT.BAT", "KXWRKBAT.ZIP"},
};

// The time every board file carries (an even second, as ZIP keeps times).
inline std::filesystem::file_time_type BoardTime() {
  using namespace std::chrono;
  return file_clock::from_sys(sys_days{year{2023} / 6 / 15} + hours{10} + minutes{20} +
                              seconds{30});
}

class Board {
 public:
  Board() {
    drives.Map('C');
    drives.Map('D');
    std::filesystem::create_directories(drives.Root('C') / "KXSAVE");
  }

  // Writes every board file, each with content naming it.
  void WriteBoardFiles() {
    const auto when = BoardTime();
    for (const BoardFile& f : kBoardFiles) {
      drives.WriteFile('C', f.path,
                       std::string("KORVAX board file ") + f.path + "\r\nline two\r\n");
      std::filesystem::last_write_time(drives.Root('C') / f.path, when);
    }
  }

  void WriteConfig(const BoardConfig& c) {
    std::string text;
    for (const std::string* line :
         {&c.backupDrive, &c.writeResults, &c.backupProcedure, &c.dateFormat, &c.audioAlert,
          &c.backupCallerLogs, &c.homeDir, &c.workDir, &c.displayDir})
      text += *line + "\r\n";
    text += "RESERVED\r\nRESERVED\r\nRESERVED\r\n";
    drives.WriteFile('C', "KXSAVE/KXVAULT.CFG", text);
  }

  // Runs the program with a command tail and returns the last screen. Every
  // run starts at 2:05:09 pm on March 7, 2024.
  TextScreen Run(const std::vector<std::string>& args, std::vector<std::string> keys = {}) {
    devices.SetNow(2024, 3, 7, 14, 5, 9);
    devices.Keys(keys);
    Platform pf{devices, Dos(drives.Roots(), 'C'), TextScreen{}, {}, programDir};
    try {
      static_cast<void>(StartUp(pf, args, "C:\\KX"));
    } catch (const RunEnded&) {
    }
    return pf.screen;
  }

  // The texts of the activity log entries, in order.
  std::vector<std::string> LogTexts() const {
    std::istringstream in(drives.ReadFile('C', "KXSAVE/KXVAULT.CFG"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    std::vector<std::string> texts;
    for (std::size_t i = 12; i + 1 < lines.size(); ++i)
      if (lines[i] == std::string(78, '-')) texts.push_back(lines[++i]);
    return texts;
  }

  // Is there a presented screen on which `row` holds `text` (centred or not)?
  bool Showed(int row, const std::string& text) const {
    for (const TextScreen& screen : devices.presented)
      if (RowText(screen, row).find(text) != std::string::npos) return true;
    return false;
  }

  std::set<std::string> RootFiles(char drive) const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(drives.Root(drive)))
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    return names;
  }

  TempDrives drives;
  FakeDevices devices;
  std::string programDir = KX_BIN_DIR;  // where the archivers are looked for
};

// The entries of a ZIP archive, with their contents.
inline std::map<std::string, std::string> ZipContents(const std::filesystem::path& archive) {
  std::map<std::string, std::string> entries;
  int err = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (zip == nullptr) {
    ADD_FAILURE() << "cannot open " << archive << " (libzip error " << err << ")";
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    std::string& content = entries[zip_get_name(zip, i, 0)];
    if (zip_file_t* f = zip_fopen_index(zip, i, 0)) {
      char buffer[4096];
      for (zip_int64_t n; (n = zip_fread(f, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
      zip_fclose(f);
    }
  }
  zip_close(zip);
  return entries;
}

inline bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace kx::testing
