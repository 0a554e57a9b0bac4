// What every collector shares: the value constructor and the lookup tables of
// the process collectors.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "define/metrics.h"
#include "quorvex3/transfer.pb.h"
#include "toolkits/sys/shell.h"

namespace agent::funcs {

using MetricValue = quorvex3::TransferRequest_MetricValue;

// A new value with Metric, MetricType, Tags (the key=value tags joined with
// ",") and Value rounded to one decimal as "%.1f" would print it. Endpoint,
// Timestamp and Frequency are left for the scheduler to stamp.
MetricValue NewMetricValue(std::string_view metric, std::string_view metricType,
                           std::initializer_list<std::string_view> tags, double value);
MetricValue NewMetricValue(std::string_view metric, std::string_view metricType, std::span<const std::string> tags,
                           double value);

// The seconds that counter differences are divided by for a rate: the time
// between the two samples on the monotonic clock. nullopt when they are less
// than half a second apart, too short a window for a rate.
std::optional<double> RateSeconds(std::chrono::steady_clock::duration between);

// Monitored-process type → the word naming how it matches: 1 "cmd", 2 "arg".
extern const std::map<int32_t, std::string_view> ProcessType;

// Process state letter ("R", "D", "S", "Z") → the record of its count.
extern const std::map<std::string_view, define::Metric> ProcessStatusMetricMap;

// The collectors' command runner: sys::RunShell ("sh -c" in its own
// process group, standard error discarded, SIGKILL of the group at the limit)
// in the form the readers take.
sys::CommandOutput RunShellCommand(const std::string& command, std::chrono::milliseconds limit);

}  // namespace agent::funcs
