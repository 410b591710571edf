// The POSIX layer: whole transfers through pipes and files, folder listings
// and their failures, same-file tests and replacing a file through a
// temporary.
#include "platform/os/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/fake_devices.h"

namespace kx::posix {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;
using kx::testing::TempDrives;

void Spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The names in a folder, as the file system lists them.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// A pipe holds far less than these amounts, so each transfer is made of many
// short writes and reads, met by a peer working in small pieces.
TEST(Posix, WholeTransfersThroughAPipe) {
  struct Case {
    const char* what;
    std::size_t sent;    // bytes the writer sends before closing its end
    std::size_t wanted;  // bytes the reader asks ReadExact for
    int readResult;
  };
  const Case cases[] = {
      {"all arrive", 1 << 20, 1 << 20, 0},
      {"the writer stops early", 300000, 1 << 20, kEarlyEnd},
      {"nothing is sent", 0, 10, kEarlyEnd},
      {"nothing is asked", 0, 0, 0},
  };
  for (const auto& c : cases) {
    Pipe p;
    std::string sent(c.sent, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    int writeResult = -2;
    std::thread writer([&] {
      writeResult = WriteAll(p.write.get(), sent.data(), sent.size());
      p.write.reset();
    });
    std::string got(c.wanted, '\0');
    EXPECT_EQ(ReadExact(p.read.get(), got.data(), got.size()), c.readResult) << c.what;
    writer.join();
    EXPECT_EQ(writeResult, 0) << c.what;
    const std::size_t common = std::min(c.sent, c.wanted);
    EXPECT_EQ(got.substr(0, common), sent.substr(0, common)) << c.what;
  }
}

TEST(Posix, WriteAllReportsAClosedReader) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Pipe p;
  p.read.reset();
  const std::string text(100, 'x');
  EXPECT_EQ(WriteAll(p.write.get(), text.data(), text.size()), EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Posix, PositionedTransfersAndReadSome) {
  TempDrives drives;
  const fs::path file = drives.Map('C') / "data";
  Spit(file, "0123456789");
  Fd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(WriteAllAt(fd.get(), "AB", 2, 4), 0);
  EXPECT_EQ(WriteAllAt(fd.get(), "Z", 1, 12), 0);  // past the end: a hole of zeros
  EXPECT_EQ(Slurp(file), std::string("0123AB6789\0\0Z", 13));

  char buf[4] = {};
  EXPECT_EQ(ReadExactAt(fd.get(), buf, 3, 3), 0);
  EXPECT_EQ(std::string(buf, 3), "3AB");
  EXPECT_EQ(ReadExactAt(fd.get(), buf, 4, 11), kEarlyEnd);
  EXPECT_EQ(ReadExactAt(-1, buf, 1, 0), EBADF);

  std::size_t got = 99;
  EXPECT_EQ(ReadSome(fd.get(), buf, sizeof buf, got), 0);  // from the untouched position 0
  EXPECT_EQ(std::string(buf, got), "0123");
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), 13);
  EXPECT_EQ(ReadSome(fd.get(), buf, sizeof buf, got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ReadSome(-1, buf, sizeof buf, got), EBADF);
}

TEST(Posix, FdOwnsOneDescriptor) {
  Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = a.get();
  ASSERT_GE(raw, 0);
  Fd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  a = std::move(b);
  EXPECT_EQ(a.get(), raw);
  EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);  // still open after the moves
  EXPECT_EQ(a.Close(), 0);
  EXPECT_FALSE(a);
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed once, by Close
  EXPECT_EQ(a.Close(), 0);
}

TEST(Posix, FolderEntriesListNamesAndTypes) {
  TempDrives drives;
  const fs::path dir = drives.Map('C');
  Spit(dir / "file.txt", "x");
  fs::create_directory(dir / "Sub");
  fs::create_symlink("file.txt", dir / "link");
  const std::set<std::pair<std::string, unsigned char>> expected = {
      {"file.txt", DT_REG}, {"Sub", DT_DIR}, {"link", DT_LNK}};

  std::set<std::pair<std::string, unsigned char>> byPath;
  FolderEntries entries(dir.string());
  for (const FolderEntry& e : entries) byPath.emplace(std::string(e.name), e.type);
  EXPECT_EQ(entries.error(), 0);
  EXPECT_EQ(byPath, expected);

  // From a descriptor whose read position was moved on already: still the
  // whole folder, and the descriptor stays usable.
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::set<std::pair<std::string, unsigned char>> first, second;
  for (const FolderEntry& e : FolderEntries(folder)) first.emplace(std::string(e.name), e.type);
  for (const FolderEntry& e : FolderEntries(folder)) second.emplace(std::string(e.name), e.type);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

TEST(Posix, FolderEntriesReportWhyAFolderCannotBeRead) {
  TempDrives drives;
  const fs::path dir = drives.Map('C');
  Spit(dir / "plain", "x");
  fs::create_directory(dir / "locked");
  Spit(dir / "locked" / "inside", "x");
  fs::permissions(dir / "locked", fs::perms::none);
  struct Case {
    const char* what;
    std::string path;
    int openFlags;  // > 0: listed through a descriptor opened with these
    int error;
  };
  std::vector<Case> cases = {
      {"missing", (dir / "none").string(), 0, ENOENT},
      {"a file", (dir / "plain").string(), 0, ENOTDIR},
      {"a file's descriptor", (dir / "plain").string(), O_RDONLY, ENOTDIR},
      // A path-only descriptor opens, but reading its entries fails.
      {"a path-only descriptor", dir.string(), O_PATH | O_DIRECTORY, EBADF},
  };
  // Permissions do not hold back root.
  if (::geteuid() != 0) cases.push_back({"no permission", (dir / "locked").string(), 0, EACCES});
  for (const auto& c : cases) {
    std::vector<std::string> names;
    if (c.openFlags > 0) {
      Fd fd(::open(c.path.c_str(), c.openFlags | O_CLOEXEC));
      ASSERT_TRUE(fd) << c.what;
      FolderEntries entries(fd);
      for (const FolderEntry& e : entries) names.emplace_back(e.name);
      EXPECT_EQ(entries.error(), c.error) << c.what;
    } else {
      FolderEntries entries(c.path);
      for (const FolderEntry& e : entries) names.emplace_back(e.name);
      EXPECT_EQ(entries.error(), c.error) << c.what;
    }
    EXPECT_TRUE(names.empty()) << c.what;
  }
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

// Only regular files open, whatever the flags; nothing else makes the open
// wait (a FIFO without a writer, or without a reader), and the descriptor
// of a regular file is left blocking.
TEST(Posix, OpenRegularRefusesEverythingElseAtOnce) {
  TempDrives drives;
  const fs::path base = drives.Map('C');
  Spit(base / "file", "text");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0666), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (base / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    int flags;
    int want;
  };
  const Case cases[] = {
      {(base / "file").string(), O_RDONLY, 0},
      {(base / "file").string(), O_WRONLY | O_APPEND, 0},
      {(base / "new").string(), O_WRONLY | O_CREAT | O_TRUNC, 0},
      {(base / "fifo").string(), O_RDONLY, kNotRegularFile},
      {(base / "fifo").string(), O_WRONLY | O_CREAT | O_TRUNC, kNotRegularFile},
      {(base / "fifo").string(), O_RDWR | O_APPEND, kNotRegularFile},
      {sockPath, O_RDONLY, kNotRegularFile},
      {"/dev/null", O_WRONLY, kNotRegularFile},
      {"/dev/zero", O_RDONLY, kNotRegularFile},
      {base.string(), O_RDONLY, kNotRegularFile},
      {(base / "none").string(), O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    Fd fd;
    EXPECT_EQ(OpenRegular(AT_FDCWD, c.path, c.flags, 0644, fd), c.want) << c.path << " " << c.flags;
    EXPECT_EQ(static_cast<bool>(fd), c.want == 0) << c.path;
    if (fd) {
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.path;
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.path;
    }
  }
  ::close(sock);
  EXPECT_EQ(ErrorText(kNotRegularFile), "not a regular file");
}

TEST(Posix, SameFileAndParentFolder) {
  TempDrives drives;
  const fs::path dir = drives.Map('C');
  Spit(dir / "a", "x");
  Spit(dir / "b", "x");
  fs::create_hard_link(dir / "a", dir / "hard");
  fs::create_symlink("a", dir / "soft");
  struct Case {
    const char* first;
    const char* second;
    bool followed;  // with Links::Follow
    bool kept;      // with Links::Keep
  };
  const Case cases[] = {
      {"a", "a", true, true},
      {"a", "hard", true, true},
      {"a", "soft", true, false},
      {"a", "b", false, false},
      {"a", "none", false, false},
      {"none", "none", false, false},  // nothing to compare is never the same
  };
  for (const auto& c : cases) {
    const std::string a = (dir / c.first).string(), b = (dir / c.second).string();
    EXPECT_EQ(SameFile(a, b), c.followed) << c.first << " " << c.second;
    EXPECT_EQ(SameFile(a, b, Links::Keep), c.kept) << c.first << " " << c.second;
  }

  const std::pair<const char*, const char*> parents[] = {
      {"/srv/bbs/KX", "/srv/bbs"}, {"/srv", "/"}, {"/", "/"}, {"name", "."}, {"a/b", "a"}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(ParentFolder(path), parent) << path;
}

// Replacing a file: the target holds either its old bytes or all the new
// ones, and no temporary is ever left behind.
class Replace : public ::testing::Test {
 protected:
  Replace() : dir(drives.Map('C')), target((dir / "TARGET.ZIP").string()) { Spit(target, "old"); }
  // The names in the folder other than the target.
  std::set<std::string> Others() const {
    auto names = Names(dir);
    names.erase("TARGET.ZIP");
    return names;
  }

  TempDrives drives;
  fs::path dir;
  std::string target;
};

int WriteNew(int fd) { return WriteAll(fd, "new", 3); }

TEST_F(Replace, FailuresLeaveTheTargetAndNoTemporary) {
  struct Case {
    const char* what;
    std::string target;
    std::function<int(int)> write;
    ReplaceResult expected;
  };
  fs::create_directory(dir / "full");
  Spit(dir / "full" / "x", "x");
  const Case cases[] = {
      {"the writer fails", target, [](int) { return EIO; }, {EIO, ReplaceStep::Write}},
      {"a folder is in the way", (dir / "full").string(), WriteNew, {EISDIR, ReplaceStep::Rename}},
      {"the folder is missing",
       (dir / "none" / "T").string(),
       WriteNew,
       {ENOENT, ReplaceStep::Create}},
  };
  for (const auto& c : cases) {
    const ReplaceResult r = ReplaceThroughTemp(c.target, {}, c.write);
    EXPECT_EQ(r.error, c.expected.error) << c.what;
    EXPECT_EQ(r.step, c.expected.step) << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(Slurp(target), "old") << c.what;
    EXPECT_EQ(Others(), std::set<std::string>{"full"}) << c.what;
  }

  // An exception from the writer passes on, after the temporary is gone.
  EXPECT_THROW(ReplaceThroughTemp(target, {},
                                  [](int fd) -> int {
                                    WriteNew(fd);
                                    throw std::runtime_error("stop");
                                  }),
               std::runtime_error);
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_EQ(Others(), std::set<std::string>{"full"});
}

TEST_F(Replace, TheTemporaryLiesBesideTheTargetWithItsMode) {
  const mode_t mask = ::umask(022);
  struct Case {
    const char* what;
    ReplaceOptions options;
    const char* prefix;   // how the temporary's name starts
    mode_t whileWriting;  // its mode while it is written
    mode_t afterwards;    // the target's mode once replaced
  };
  const Case cases[] = {
      {"default", {}, ".TARGET.ZIP.kxtmp.", 0644, 0644},
      {"own prefix and mode", {.tempPrefix = ".kxcopy-", .mode = 0751}, ".kxcopy-", 0600, 0751},
      {"no sync", {.sync = Sync::None}, ".TARGET.ZIP.kxtmp.", 0644, 0644},
      {"folder synced", {.sync = Sync::FileAndFolder}, ".TARGET.ZIP.kxtmp.", 0644, 0644},
  };
  for (const auto& c : cases) {
    Spit(target, "old");
    const ReplaceResult r = ReplaceThroughTemp(target, c.options, [&](int fd) {
      const auto others = Others();
      EXPECT_EQ(others.size(), 1u) << c.what;
      if (!others.empty()) {
        EXPECT_TRUE(others.begin()->starts_with(c.prefix)) << *others.begin();
      }
      struct stat st {};
      ::fstat(fd, &st);
      EXPECT_EQ(st.st_mode & 07777, c.whileWriting) << c.what;
      return WriteNew(fd);
    });
    EXPECT_TRUE(r.ok()) << c.what << ": " << r.error;
    EXPECT_EQ(Slurp(target), "new") << c.what;
    EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), c.afterwards) << c.what;
    EXPECT_TRUE(Others().empty()) << c.what;
  }
  ::umask(mask);
}

TEST_F(Replace, ThroughAFolderDescriptorAndByHand) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const std::string longName(250, 'n');  // too long to keep whole in a temporary's name
  {
    Replacement r(longName, {.folderFd = folder.get(), .sync = Sync::None});
    ASSERT_TRUE(r.created().ok());
    EXPECT_EQ(r.tempPath().find('/'), std::string::npos);
    EXPECT_EQ(WriteNew(r.fd()), 0);
    EXPECT_TRUE(r.Commit().ok());
    EXPECT_FALSE(r.Commit().ok());  // only once
  }
  EXPECT_EQ(Slurp(dir / longName), "new");
  {
    Replacement r("TARGET.ZIP", {.folderFd = folder.get()});
    ASSERT_TRUE(r.created().ok());
    EXPECT_EQ(WriteNew(r.fd()), 0);
    EXPECT_EQ(Others().size(), 2u);
  }  // not committed: dropped
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_EQ(Others(), std::set<std::string>{longName});
}

// A child process that makes a temporary for `target`, writes part of it,
// and waits to be killed: by Kill (SIGKILL), when this goes out of scope,
// or when the test process dies.
class TemporaryHolder {
 public:
  TemporaryHolder(const std::string& target, const ReplaceOptions& options) {
    Pipe ready;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      Replacement r(target, options);
      const char ok = r.created().ok() && WriteNew(r.fd()) == 0 ? 'y' : 'n';
      (void)WriteAll(ready.write.get(), &ok, 1);
      for (;;) ::pause();
    }
    char ok = 'n';
    ready.write.reset();
    EXPECT_EQ(ReadExact(ready.read.get(), &ok, 1), 0);
    EXPECT_EQ(ok, 'y');
  }
  TemporaryHolder(const TemporaryHolder&) = delete;
  TemporaryHolder& operator=(const TemporaryHolder&) = delete;
  ~TemporaryHolder() { Kill(); }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The temporaries of writers killed by SIGKILL go at the next write of the
// target; a live writer's is kept, and its slot skipped, until it too dies.
TEST_F(Replace, AKilledWritersTemporaryGoesAtTheNextWrite) {
  const ReplaceOptions prefixes[] = {{}, {.tempPrefix = ".kxcopy-", .mode = 0640}};
  for (const ReplaceOptions& options : prefixes) {
    TemporaryHolder live(target, options);
    const auto liveTemp = Others();
    TemporaryHolder(target, options).Kill();
    EXPECT_EQ(Others().size(), 2u);

    const ReplaceResult r = ReplaceThroughTemp(target, options, [&](int fd) {
      auto during = Others();
      EXPECT_EQ(during.size(), 2u) << "the dead writer's temporary is gone";
      for (const auto& name : liveTemp) EXPECT_EQ(during.count(name), 1u) << name;
      return WriteAll(fd, "full", 4);
    });
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(Slurp(target), "full");
    EXPECT_EQ(Others(), liveTemp);

    live.Kill();
    EXPECT_TRUE(ReplaceThroughTemp(target, options, WriteNew).ok());
    EXPECT_EQ(Slurp(target), "new");
    EXPECT_TRUE(Others().empty());
  }
}

// Only what both the name and the lock prove to be a dead writer's
// temporary is removed: a sysop's files under names like them stay.
TEST_F(Replace, FilesThatOnlyLookLikeTemporariesAreKept) {
  const ReplaceOptions copy{.tempPrefix = ".kxcopy", .mode = 0640};
  Spit(dir / ".kxcopy-0", "a sysop's file, without the mark");
  Spit(dir / ".kxcopy0", "another one");
  Spit(dir / "kept.txt", "a file with a second name");
  fs::create_hard_link(dir / "kept.txt", dir / ".kxcopy.kxtmp.0");
  ASSERT_EQ(::mkfifo((dir / ".kxcopy.kxtmp.1").c_str(), 0644), 0);
  std::set<std::string> kept = {".kxcopy-0", ".kxcopy0", "kept.txt", ".kxcopy.kxtmp.0",
                                ".kxcopy.kxtmp.1"};
  if (::geteuid() == 0) {
    Spit(dir / ".kxcopy.kxtmp.2", "another user's");
    ASSERT_EQ(::chown((dir / ".kxcopy.kxtmp.2").c_str(), 65534, 65534), 0);
    kept.insert(".kxcopy.kxtmp.2");
  }
  Spit(target, "old");
  EXPECT_TRUE(ReplaceThroughTemp(target, copy, WriteNew).ok());
  EXPECT_EQ(Slurp(target), "new");
  EXPECT_EQ(Others(), kept);
  EXPECT_EQ(Slurp(dir / ".kxcopy-0"), "a sysop's file, without the mark");
}

// The sweep of a whole folder after writers were killed: every temporary
// whose writer is gone goes, whatever target it was for; a live writer's
// (locked), and files that only look like temporaries, stay.
TEST_F(Replace, AFolderSweepRemovesOnlyTheTemporariesOfDeadWriters) {
  for (const char* name : {".KX-CLR.ZIP.kxtmp.0", ".maindat.ZIP.kxtmp.3", ".kxcopy.kxtmp.12"})
    Spit(dir / name, "half written");
  Spit(dir / ".LIVE.ZIP.kxtmp.0", "being written");
  const Fd live(::open((dir / ".LIVE.ZIP.kxtmp.0").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX | LOCK_NB), 0);
  const std::set<std::string> lookAlikes = {".A.ZIP.kxtmp.", ".A.ZIP.kxtmp.1x", "A.kxtmp.0.ZIP",
                                            ".A.ZIP.kxtmp.0000"};
  for (const std::string& name : lookAlikes) Spit(dir / name, "a sysop's file");
  fs::create_hard_link(dir / "TARGET.ZIP", dir / ".TWO.ZIP.kxtmp.0");

  EXPECT_EQ(RemoveStaleTemporariesIn(dir.string()), 3u);
  std::set<std::string> kept = lookAlikes;
  kept.insert({".LIVE.ZIP.kxtmp.0", ".TWO.ZIP.kxtmp.0"});
  EXPECT_EQ(Others(), kept);
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_EQ(RemoveStaleTemporariesIn((dir / "no such folder").string()), 0u);
}

// A file made with NewFile has no name until Commit: while it is written
// the folder shows nothing new (neither the target nor a temporary); once
// committed it has its bytes and exactly its mode, and a file it replaces
// is replaced whole (a reader of the old one keeps the old bytes); left
// uncommitted it leaves the folder as it was.
TEST_F(Replace, ANewFileHasNoNameUntilItIsCommitted) {
  const mode_t mask = ::umask(022);
  struct Case {
    const char* what;
    bool exists;                 // the target is there before
    std::optional<mode_t> mode;  // asked for
    bool commit;
    mode_t afterwards;
  };
  const Case cases[] = {
      {"new, default mode", false, std::nullopt, true, 0644},
      {"new, a mode the umask would narrow", false, 0666, true, 0666},
      {"new, narrower mode", false, 0751, true, 0751},
      {"replacing", true, 0640, true, 0640},
      {"new, dropped", false, 0644, false, 0},
      {"replacing, dropped", true, std::nullopt, false, 0},
  };
  const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    if (c.exists) Spit(target, "old");
    const auto before = Names(dir);
    const Fd reader(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    {
      NewFile f("TARGET.ZIP",
                {.folderFd = folder.get(), .mode = c.mode, .replaces = c.exists, .umask = 022});
      ASSERT_TRUE(f.created().ok()) << f.created().error;
      ASSERT_EQ(WriteNew(f.fd()), 0);
      EXPECT_EQ(Names(dir), before);
      if (c.commit) {
        EXPECT_TRUE(f.Commit().ok());
      }
    }
    if (!c.commit) {
      EXPECT_EQ(Names(dir), before);
      if (c.exists) {
        EXPECT_EQ(Slurp(target), "old");
      }
      continue;
    }
    EXPECT_EQ(Slurp(target), "new");
    EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), c.afterwards);
    EXPECT_TRUE(Others().empty());
    if (c.exists) {
      char old[4] = {};
      EXPECT_EQ(ReadExact(reader.get(), old, 3), 0);
      EXPECT_STREQ(old, "old");
    }
  }
  ::umask(mask);
}

// What takes a new file's name while it is written (a file, a link to
// somewhere else) keeps the name: Commit fails, follows no link, and
// leaves nothing of its own.
TEST_F(Replace, ANewFileNeverTakesANameSomethingElseTookMeanwhile) {
  const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const fs::path victim = drives.Base() / "victim.txt";
  const std::string planted[] = {"file", "link"};
  for (const auto& what : planted) {
    SCOPED_TRACE(what);
    fs::remove(target);
    NewFile f("TARGET.ZIP", {.folderFd = folder.get()});
    ASSERT_TRUE(f.created().ok());
    ASSERT_EQ(WriteNew(f.fd()), 0);
    if (what == "file") {
      Spit(target, "planted");
    } else {
      fs::create_symlink(victim, target);
    }
    const ReplaceResult r = f.Commit();
    EXPECT_EQ(r.error, EEXIST);
    EXPECT_EQ(r.step, ReplaceStep::Rename);
    EXPECT_FALSE(fs::exists(victim));
    if (what == "file") {
      EXPECT_EQ(Slurp(target), "planted");
    } else {
      EXPECT_TRUE(fs::is_symlink(target));
    }
    EXPECT_TRUE(Others().empty());
  }
}

// The folder is the one the descriptor holds: a link planted where it was
// (the folder moved away) does not lead the file elsewhere.
TEST_F(Replace, ANewFileGoesIntoTheFolderItsDescriptorHolds) {
  fs::create_directory(dir / "SUB");
  fs::create_directory(dir / "ELSEWHERE");
  const Fd folder(::open((dir / "SUB").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::rename(dir / "SUB", dir / "MOVED");
  fs::create_directory_symlink("ELSEWHERE", dir / "SUB");
  NewFile f("F.TXT", {.folderFd = folder.get()});
  ASSERT_TRUE(f.created().ok());
  ASSERT_EQ(WriteNew(f.fd()), 0);
  EXPECT_TRUE(f.Commit().ok());
  EXPECT_EQ(Slurp(dir / "MOVED/F.TXT"), "new");
  EXPECT_TRUE(fs::is_empty(dir / "ELSEWHERE"));
}

// A file replacing another goes through a temporary name only for the
// rename: a killed writer's temporary in the way is removed, a live
// writer's kept and its slot passed over.
TEST_F(Replace, ANewFileReplacingPassesLiveTemporariesAndRemovesDeadOnes) {
  TemporaryHolder live(target, {});
  const auto liveTemp = Others();
  TemporaryHolder(target, {}).Kill();
  ASSERT_EQ(Others().size(), 2u);
  {
    NewFile f(target, {.replaces = true});
    ASSERT_TRUE(f.created().ok());
    ASSERT_EQ(WriteAll(f.fd(), "full", 4), 0);
    EXPECT_TRUE(f.Commit().ok());
  }
  EXPECT_EQ(Slurp(target), "full");
  EXPECT_EQ(Others(), liveTemp);
}

// Run as root, a new file takes the owner asked for, and its mode after
// the change of owner.
TEST_F(Replace, ANewFileTakesItsOwnerAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  fs::remove(target);
  const FileOwner nobody{65534, 65534};
  for (const mode_t mode : {mode_t{0640}, mode_t{02750}}) {
    NewFile f(target, {.mode = mode, .owner = nobody, .replaces = fs::exists(target), .umask = 0});
    ASSERT_TRUE(f.created().ok());
    EXPECT_TRUE(f.Commit().ok());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(st.st_gid, nobody.gid);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

}  // namespace
}  // namespace kx::posix
