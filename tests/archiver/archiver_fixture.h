// Shared helpers of the archiver tests: temporary drives, running the built
// programs with them, reading archives back through libzip, and writing
// raw archives with any content (including hostile ones).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_devices.h"

extern char** environ;

namespace kx::ziptest {

namespace fs = std::filesystem;

struct ProgramRun {
  int status = -1;
  std::string out, err;
  // The last line of standard error, which kxvault logs.
  std::string LastErrLine() const {
    std::string s = err;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    const auto nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
  }
};

using kx::testing::Slurp;

inline void Spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Drives C: and D: as temporary folders, C: current with its root as the
// current directory.
class Drives {
 public:
  Drives() {
    c = drives.Map('C');
    d = drives.Map('D');
  }
  // Starts a built program; returns its pid. Output goes to files read by Wait.
  pid_t Start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> env = drives.Environment();
    env.push_back("KXVAULT_CURRENT_DRIVE=C");
    env.push_back("KXVAULT_CWD_C=\\");
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    outPath_ = drives.Base() / "stdout.txt";
    errPath_ = drives.Base() / "stderr.txt";
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, c.c_str());
    const std::string path = std::string(KX_BIN_DIR) + "/" + program;
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  ProgramRun Wait(pid_t pid) {
    ProgramRun r;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = Slurp(outPath_);
    r.err = Slurp(errPath_);
    return r;
  }
  ProgramRun Pkzip(const std::vector<std::string>& args) { return Wait(Start("pkzip", args)); }
  ProgramRun Pkunzip(const std::vector<std::string>& args) { return Wait(Start("pkunzip", args)); }

  kx::testing::TempDrives drives;
  fs::path c, d;
  std::vector<std::string> extraEnv;  // "NAME=value", added to every program's environment

 private:
  fs::path outPath_, errPath_;
};

// Runs a shell command in a folder; returns its exit status.
inline int Shell(const fs::path& dir, const std::string& command) {
  const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  const int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The entries of an archive, name -> content, read through libzip.
inline std::map<std::string, std::string> ReadArchive(const fs::path& archive) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    if (f != nullptr) {
      const zip_int64_t got = zip_fread(f, data.data(), data.size());
      data.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
      zip_fclose(f);
    }
    out[zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)] = data;
  }
  zip_discard(za);
  return out;
}

// One entry of a raw archive written by RawZip: stored, with any name.
struct RawEntry {
  std::string name;
  std::string data;
  unsigned unixMode = 0;   // with a value, "made by" Unix with this mode
  bool badCrc = false;     // the CRC field is wrong
  std::string extra = {};  // extra fields of the central record, whole
};

inline void Le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A stored-only ZIP archive byte for byte, so that the tests can make
// archives no archiver would write.
inline std::string RawZip(const std::vector<RawEntry>& entries) {
  std::string out, cd;
  for (const auto& e : entries) {
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.badCrc) crc ^= 0x5A5A5A5A;
    const std::uint64_t offset = out.size();
    Le(out, 0x04034b50, 4);
    Le(out, 10, 2);
    Le(out, 0, 2);
    Le(out, 0, 2);
    Le(out, 0, 2);
    Le(out, 0x5021, 2);  // 1 Jan 2020
    Le(out, crc, 4);
    Le(out, e.data.size(), 4);
    Le(out, e.data.size(), 4);
    Le(out, e.name.size(), 2);
    Le(out, 0, 2);
    out += e.name + e.data;
    Le(cd, 0x02014b50, 4);
    Le(cd, e.unixMode ? (3 << 8 | 30) : 20, 2);
    Le(cd, 10, 2);
    Le(cd, 0, 2);
    Le(cd, 0, 2);
    Le(cd, 0, 2);
    Le(cd, 0x5021, 2);
    Le(cd, crc, 4);
    Le(cd, e.data.size(), 4);
    Le(cd, e.data.size(), 4);
    Le(cd, e.name.size(), 2);
    Le(cd, e.extra.size(), 2);
    Le(cd, 0, 2);
    Le(cd, 0, 2);
    Le(cd, 0, 2);
    Le(cd, static_cast<std::uint64_t>(e.unixMode) << 16, 4);
    Le(cd, offset, 4);
    cd += e.name + e.extra;
  }
  const std::uint64_t cdOffset = out.size();
  out += cd;
  Le(out, 0x06054b50, 4);
  Le(out, 0, 2);
  Le(out, 0, 2);
  Le(out, entries.size(), 2);
  Le(out, entries.size(), 2);
  Le(out, cd.size(), 4);
  Le(out, cdOffset, 4);
  Le(out, 0, 2);
  return out;
}

// The extra field that carries an entry's exact host path.
inline std::string ExactNameField(const std::string& path) {
  std::string f;
  Le(f, 0x4E4B, 2);
  Le(f, path.size(), 2);
  return f + path;
}

// Every file and link below a folder with its content (or link target);
// links are not followed.
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();  // never followed, so a loop is no error
    } else if (it->is_regular_file())
      out[rel] = Slurp(it->path());
    else
      out[rel + "/"] = "";
  }
  return out;
}

inline void SetMtime(const fs::path& p, std::time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, p.c_str(), times, 0);
}

inline std::time_t Mtime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtime;
}

}  // namespace kx::ziptest
