// CPU utilisation per CPU, from the two latest /proc/stat snapshots
// (funcs/cpuhistory.h).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "define/metric_value.h"

namespace agent::funcs {

// Shares of the CPU's ticks between the two snapshots, in percent. Each takes
// the history's read lock for its own call (the collector takes all ten of
// every CPU under one). Without two snapshots, or for a CPU missing from one
// of them, the result is NaN; no tick elapsed gives NaN or an infinity. Usage counts everything but Idle (so iowait is
// busy time).
double cpuUsage(std::string_view cpu);
double cpuIdleUsage(std::string_view cpu);
// 0 (with a warning) when the counter went down.
double cpuIowait(std::string_view cpu);
// These do not guard against a counter that went down: the difference wraps.
double cpuIrq(std::string_view cpu);
double cpuSoftIrq(std::string_view cpu);
double cpuUser(std::string_view cpu);
double cpuNice(std::string_view cpu);
double cpuSystem(std::string_view cpu);
double cpuSteal(std::string_view cpu);
double cpuGuest(std::string_view cpu);

// The collector: ten gauges per CPU (tag cpu=<key>, the all-CPU line as
// cpu=cpu) and the counts of single CPUs whose softirq share reaches 50, 70,
// 85 and 90. Empty before the second snapshot. A CPU with a NaN share is left
// out and logged. Never nullopt.
std::optional<std::vector<MetricValue>> CpuMetrics();

}  // namespace agent::funcs
