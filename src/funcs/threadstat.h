// The thread-count collector: threads on the host against the PID limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"

namespace agent::funcs {

struct Process {
  double Count = 0;        // threads on the host
  double UsedPercent = 0;  // Count × 100 / pid_max
};

// Counts the task entries of every process under /proc. A process that ends
// between the listing of /proc and the listing of its tasks fails the call.
Result<Process> ProcessPercentThread();

// ProcessPercentThread over a /proc tree ("/proc/", with the final slash) and a pid_max file.
Result<Process> processPercentThread(const std::string& procRoot, const std::string& pidMaxPath);

// "sys.host.process.count.percent" and "sys.host.process.count"; nullopt on failure.
std::optional<std::vector<MetricValue>> ProcessPercent();
std::optional<std::vector<MetricValue>> processPercent(const std::string& procRoot, const std::string& pidMaxPath);

}  // namespace agent::funcs
