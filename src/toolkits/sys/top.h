// The busiest processes as `top -bn1` prints them, with their open-descriptor
// counts and full command names; and the way the host readers run their shell
// commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Runs a command text through "sh -c" with a time limit. The readers take it
// as a parameter: the agent passes the timed process-group runner, tests a
// table of answers.
using CommandRunner = std::function<CommandOutput(const std::string& command, std::chrono::milliseconds limit)>;

// Runs `command` and logs the way every host reader does, tagged
// "[sys][<caller>]": a time-out ("exec cmd:... timeout, killed") and an error
// ("exec cmd:... failed, error:..."). The error fails the result; otherwise the
// output stays usable after a time-out.
Result<CommandOutput> RunLogged(const CommandRunner& run, std::string_view caller, const std::string& command,
                                std::chrono::milliseconds limit);

// One process line of top.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;  // command name
  std::string User;
  double Cpu = 0;   // %CPU as top shows it
  double Mem = 0;   // %MEM
  double File = 0;  // lines of the listing of /proc/<pid>/fd
};

inline constexpr const char kTopCommand[] = "top -bn1|head -20";
inline constexpr size_t kTopProcesses = 5;

// The fields of a process line that the reader uses, as top printed them.
struct TopLine {
  std::string_view pid, user, cpu, mem, command;
};

// The first five process lines of top's output: the lines after the first one
// that contains "PID USER", with at least 12 fields, whose command (field 12)
// is not top itself.
std::vector<TopLine> ParseTopLines(std::string_view text);

// Runs top, then for each of its first five process lines the descriptor
// count; a line whose count or numbers fail is skipped. At most five records,
// in top's order.
Result<std::vector<TopUsage>> Top(const CommandRunner& run);

// A command name that top cut (it ends with "+") replaced by the Name line of
// /proc/<pid>/status; unchanged when that cannot be read or is empty.
std::string postProcessName(const CommandRunner& run, std::string name, uint32_t pid);

}  // namespace agent::sys
