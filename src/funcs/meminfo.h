// The memory collector: memory and swap use from /proc/meminfo.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "define/metric_value.h"
#include "toolkits/sys/host_roots.h"

namespace agent::funcs {

// Used and free memory and swap in KiB and as percentages; sets the memory
// gauges and registers them for the metrics view on the first success.
// nullopt when /proc/meminfo cannot be read.
std::optional<std::vector<MetricValue>> MemMetrics();

// MemMetrics over the given host.
std::optional<std::vector<MetricValue>> MemMetrics(const sys::HostRoots& roots);

}  // namespace agent::funcs
