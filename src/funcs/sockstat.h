// The TCP state collector: sockets in ESTAB, TIME-WAIT and CLOSE-WAIT.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"
#include "toolkits/sys/shell.h"

namespace agent::funcs {

// State name → number of sockets; always holds "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketStates = std::map<std::string, double, std::less<>>;

// The table from the "state count" lines of the state-count command; other
// states and malformed lines are ignored.
SocketStates ParseSocketStates(std::string_view text);

// Runs the state-count command (3 seconds) and parses what it printed.
Result<SocketStates> SocketStatSummary();
Result<SocketStates> SocketStatSummary(const sys::CommandRunner& run);

// "sys.host.tcp.establish.count", ".timewait.count" and ".closewait.count";
// nullopt when the command fails.
std::optional<std::vector<MetricValue>> SocketStatSummaryMetrics();
std::optional<std::vector<MetricValue>> SocketStatSummaryMetrics(const sys::CommandRunner& run);

}  // namespace agent::funcs
