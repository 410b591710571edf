// Outside programs started ahead and finished in turn.
#include "platform/os/command_batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/os/command_parts.h"
#include "platform/os/cp437.h"

namespace kx {

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct CommandBatch::Member {
  explicit Member(const CommandPlatform& pf) : out{pf, false, -1} {}
  command::Output out;
  command::Child child;
  command::ChildOutput got;
  bool exited = false;  // seen to have exited, not yet reaped
  bool done = false;    // finished or stopped, and reaped
};

CommandBatch::CommandBatch(CommandPlatform pf) : pf_(std::move(pf)) {}

CommandBatch::~CommandBatch() { Stop(); }

std::optional<std::size_t> CommandBatch::Start(std::string_view commandLine,
                                               const std::vector<std::string>& environment) {
  if (Unfinished() >= kMostBatchChildren) return std::nullopt;
  const command::ParsedLine line = command::ParseLine(commandLine);
  if (!line.redirect || !command::IsNulDevice(*line.redirect) || line.words.empty())
    return std::nullopt;
  const std::string verb = UpperAscii(line.words[0]);
  if (verb == "COPY" || verb == "RENAME" || verb == "REN") return std::nullopt;
  const auto program = command::FindProgram(pf_, line.words[0]);
  if (!program) return std::nullopt;
  const posix::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return std::nullopt;
  auto m = std::make_unique<Member>(pf_);
  m->out.fd = null.get();
  // A start that fails here fails again at the line's turn, which reports it.
  const auto noted = [this](pid_t pid) {
    if (pf_.batchChild) pf_.batchChild(pid, true);
  };
  if (command::StartProgram(pf_, *program, line.words, m->out, environment, m->child, noted) != 0)
    return std::nullopt;
  m->out.fd = -1;  // the child has its own descriptor of /dev/null
  members_.push_back(std::move(m));
  return members_.size() - 1;
}

std::size_t CommandBatch::Unfinished() const {
  return static_cast<std::size_t>(
      std::count_if(members_.begin(), members_.end(), [](const auto& m) { return !m->done; }));
}

bool CommandBatch::AtWork(std::size_t ticket) {
  Member& m = *members_.at(ticket);
  if (m.done || m.exited) return false;
  siginfo_t info{};
  const int rc =
      ::waitid(P_PID, static_cast<id_t>(m.child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  m.exited = rc == 0 && info.si_pid == m.child.pid;
  return !m.exited;
}

std::size_t CommandBatch::Running() {
  std::size_t running = 0;
  for (std::size_t t = 0; t < members_.size(); ++t) running += AtWork(t) ? 1 : 0;
  return running;
}

// Waits until some running child has written or ended a pipe, and takes
// what each has written; returns at once when waitedFor's pipes are closed.
// True when the pipe of another child has ended.
bool CommandBatch::ReadSome(Member& waitedFor) {
  std::vector<pollfd> fds;
  std::vector<Member*> owners;
  for (const auto& m : members_) {
    if (m->done || !m->child.errRead) continue;
    fds.push_back({m->child.errRead.get(), POLLIN, 0});
    owners.push_back(m.get());
  }
  if (!waitedFor.child.errRead) return false;
  if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
    // A failing poll (not an interruption) would fail again: the waited-for
    // child's output is given up, as a single run gives it up.
    if (errno != EINTR) waitedFor.child.errRead.reset();
    return false;
  }
  bool otherEnded = false;
  for (std::size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents == 0) continue;
    Member& m = *owners[k];
    if (!command::ReadPipe(pf_, m.out, m.child, true, m.got) && &m != &waitedFor) otherEnded = true;
  }
  return otherEnded;
}

CommandResult CommandBatch::Finish(std::size_t ticket, const std::function<void()>& meanwhile) {
  pf_.showScreen();
  Member& m = *members_.at(ticket);
  while (m.child.errRead) {
    if (ReadSome(m) && meanwhile) meanwhile();
  }
  command::EndOutput(pf_, m.out, m.got);
  const pid_t pid = m.child.pid;
  CommandResult result = command::WaitChild(pid, m.got, [this, pid] {
    if (pf_.batchChild) pf_.batchChild(pid, false);
  });
  m.done = true;
  m.got = {};
  return result;
}

// Waits for a stopped child to exit (noted, then reaped).
void CommandBatch::Reap(Member& m) {
  const pid_t pid = m.child.pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (pf_.batchChild) pf_.batchChild(pid, false);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m.child.errRead.reset();
  m.child.outRead.reset();
  m.got = {};
  m.done = true;
}

std::size_t CommandBatch::Stop() {
  std::size_t stopped = 0;
  for (const auto& m : members_) {
    if (m->done) continue;
    ::kill(m->child.pid, SIGTERM);
    ++stopped;
  }
  for (const auto& m : members_)
    if (!m->done) Reap(*m);
  return stopped;
}

}  // namespace kx
