// Outside programs started ahead of their turn and finished in turn: a
// caller that runs a row of independent command lines one after another
// (each with its screen and its log entries) starts the later ones while
// the earlier ones work, and takes each result when its turn comes, as
// RunCommandLine would have given it then.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/command.h"

namespace kx {

// The most children a batch runs at once (the signal guard keeps a place
// for each).
inline constexpr std::size_t kMostBatchChildren = 16;

// The processors this process may run on (its affinity), at least 1.
unsigned UsableProcessors();

class CommandBatch {
 public:
  // The platform's batchChild hook, when set, is told of every child
  // started (running) and of every child that has exited, before it is
  // reaped.
  explicit CommandBatch(CommandPlatform pf);
  // Stops every child not finished (see Stop).
  ~CommandBatch();
  CommandBatch(const CommandBatch&) = delete;
  CommandBatch& operator=(const CommandBatch&) = delete;

  // Starts a command line now, with `environment` ("NAME=value") added to
  // the child's, and returns its ticket for Finish. Only a line that runs
  // the same now as at its turn starts: an outside program that is found
  // and starts, whose standard output is redirected to NUL (it writes
  // nothing onto the screen, and its standard error is only kept). For any
  // other line, or with kMostBatchChildren running, nothing is started and
  // nothing returned; the caller runs the line at its turn.
  std::optional<std::size_t> Start(std::string_view commandLine,
                                   const std::vector<std::string>& environment);

  // Waits for a started command and returns its result, as RunCommandLine
  // gives it: the screen is shown first, as before any command, and what
  // every running child writes to standard error is read meanwhile, so that
  // none of them waits on a full pipe. Whenever another child has closed
  // its output (it has ended, or is about to), `meanwhile` runs, which may
  // Start more. A ticket is finished once.
  CommandResult Finish(std::size_t ticket, const std::function<void()>& meanwhile = {});

  // The children started that are still at work: not finished and not
  // exited (an exited child waits for its Finish, and holds nothing).
  std::size_t Running();
  // Whether the child of a ticket is still at work.
  bool AtWork(std::size_t ticket);

  // Ends every child not finished: SIGTERM, then SIGKILL for one still
  // there after two seconds; each is reaped. What they wrote is dropped.
  // Returns how many were stopped.
  std::size_t Stop();

 private:
  struct Member;
  bool ReadSome(Member& waitedFor);
  std::size_t Unfinished() const;
  void Reap(Member& m);

  CommandPlatform pf_;
  std::vector<std::unique_ptr<Member>> members_;  // by ticket
};

}  // namespace kx
