// The top collector: CPU, memory and open descriptors of the five busiest
// processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "define/metric_value.h"
#include "toolkits/sys/top.h"

namespace agent::funcs {

// For each of top's busiest processes "sys.host.topprocess.cpu.usage",
// ".memory.usage" and ".open.file", tagged "pid=<pid>,process=<name>,user=<user>";
// nullopt when top fails or shows no process.
std::optional<std::vector<MetricValue>> Top();

// Top with the given command runner.
std::optional<std::vector<MetricValue>> Top(const sys::CommandRunner& run);

}  // namespace agent::funcs
