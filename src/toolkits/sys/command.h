// Child processes with a time limit: plugin runs and the collectors' shell
// commands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace agent::sys {

struct CommandSpec {
  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // after the program name
  bool captureStderr = true;      // otherwise the child's standard error goes to /dev/null
};

struct CmdOutcome {
  std::optional<Error> error;  // exit status not 0, death by a signal, or a failed kill
  bool timedOut = false;
};

// A started child: a process group of its own (group id = its pid), the
// agent's environment and working directory, the signal mask reset, standard
// input from /dev/null, and no other descriptor of the agent. Standard output and standard error are drained into
// memory while it runs, so a chatty child never blocks on a full pipe.
class Command {
 public:
  // Fails when the program cannot be started (for example it does not exist).
  static Result<Command> Start(CommandSpec spec);

  pid_t Pid() const;
  const std::string& Path() const;  // the program as given, for log lines

  // What the child wrote. They wait until the child's pipes are closed, which
  // happens once its process group has ended (after CmdRunWithTimeout
  // returned, also after a time-out kill: partial output stays readable).
  std::string Stdout() const;
  std::string Stderr() const;

  struct State;  // shared with the reader and waiter tasks

 private:
  friend CmdOutcome CmdRunWithTimeout(const Command&, std::chrono::milliseconds, int64_t);
  explicit Command(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Waits for `command` to end, at most `limit`. At the limit the whole process
// group gets SIGKILL and the outcome is timedOut with the kill's error, if
// any; the child is still reaped in the background. The job id appears only
// in log lines.
CmdOutcome CmdRunWithTimeout(const Command& command, std::chrono::milliseconds limit, int64_t jobId);

// A shell command run the collectors' way: "sh -c <text>" in its own process
// group, standard output captured, standard error discarded, a random job id,
// and the timed wait with `limit`. `output` holds what the command printed,
// also after a time-out.
struct ShellResult {
  std::string output;
  CmdOutcome outcome;
};
ShellResult RunShell(const std::string& text, std::chrono::milliseconds limit);

}  // namespace agent::sys
