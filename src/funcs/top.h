// The top collector: CPU, memory and open descriptors of the five busiest
// processes; and the shell runner that the command-based collectors share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "define/metric_value.h"
#include "toolkits/sys/top.h"

namespace agent::funcs {

// The collectors' command runner: plugins::RunShell ("sh -c" in its own
// process group, standard error discarded, SIGKILL of the group at the limit)
// in the form the readers take.
sys::CommandOutput RunShellCommand(const std::string& command, std::chrono::milliseconds limit);

// For each of top's busiest processes "sys.host.topprocess.cpu.usage",
// ".memory.usage" and ".open.file", tagged "pid=<pid>,process=<name>,user=<user>";
// nullopt when top fails or shows no process.
std::optional<std::vector<MetricValue>> Top();

// Top with the given command runner.
std::optional<std::vector<MetricValue>> top(const sys::CommandRunner& run);

}  // namespace agent::funcs
