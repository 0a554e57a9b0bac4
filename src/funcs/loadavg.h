// The load collector: the load averages from /proc/loadavg.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "define/metric_value.h"
#include "toolkits/sys/host_roots.h"

namespace agent::funcs {

// The 1, 5 and 15 minute load averages as read; sets the load gauges.
// nullopt when /proc/loadavg cannot be read or parsed.
std::optional<std::vector<MetricValue>> LoadAvgMetrics();

// LoadAvgMetrics over the given host.
std::optional<std::vector<MetricValue>> LoadAvgMetrics(const sys::HostRoots& roots);

}  // namespace agent::funcs
