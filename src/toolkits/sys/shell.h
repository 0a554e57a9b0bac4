// How the host readers run their shell commands: the runner is a parameter,
// so the agent passes the timed process-group runner and tests a table of
// answers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::sys {

// What a shell command left behind: its standard output (also after a
// time-out kill), the runner's error (exit status, failed start, failed kill)
// and whether the time limit killed it.
struct CommandOutput {
  std::string output;
  std::optional<Error> error;
  bool timedOut = false;
};

// Runs a command text through "sh -c" with a time limit.
using CommandRunner = std::function<CommandOutput(const std::string& command, std::chrono::milliseconds limit)>;

// Runs `command` and logs the way every host reader does, tagged
// "[sys][<caller>]": a time-out ("exec cmd:... timeout, killed") and an error
// ("exec cmd:... failed, error:..."). The error fails the result; otherwise the
// output stays usable after a time-out.
Result<CommandOutput> RunLogged(const CommandRunner& run, std::string_view caller, const std::string& command,
                                std::chrono::milliseconds limit);

}  // namespace agent::sys
