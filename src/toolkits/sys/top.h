// The busiest processes as `top -bn1` prints them, with their open-descriptor
// counts and full command names.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "toolkits/sys/shell.h"

namespace agent::sys {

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
// Copies, not views, so that the lines may outlive the text they came from.
struct TopLine {
  std::string pid, user, cpu, mem, command;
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
