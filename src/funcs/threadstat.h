// The thread-count collector: threads on the host against the PID limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"
#include "toolkits/sys/host_roots.h"

namespace agent::funcs {

struct Process {
  double Count = 0;        // threads on the host
  double UsedPercent = 0;  // Count × 100 / pid_max
};

// Counts the task entries of every process under /proc. A process that ends
// between the listing of /proc and the listing of its tasks fails the call.
Result<Process> ProcessPercentThread();
Result<Process> ProcessPercentThread(const sys::HostRoots& roots);

// "sys.host.process.count.percent" and "sys.host.process.count"; nullopt on failure.
std::optional<std::vector<MetricValue>> ProcessPercent();
std::optional<std::vector<MetricValue>> ProcessPercent(const sys::HostRoots& roots);

}  // namespace agent::funcs
