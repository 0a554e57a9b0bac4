// The agent's reports on itself: its own and its updater's liveness, CPU and
// memory, whether the plugin download address answers, the transfer retries
// and the size of the resend spool; and the two helpers the process
// collectors share: the updater lookup and the timed shell command.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"

namespace agent::funcs {

// The command line that marks the companion updater process.
inline constexpr char kUpdaterCommand[] = "agent-update/bin/agent-update";

// The updater's process id as text: "process not exist" when none runs,
// "multiple process" when several do. pgrep gets 3 seconds.
Result<std::string> getPid();

// What "sh -c <command>" prints on standard output; fails when the command
// fails or runs longer than `limit` (killed then).
Result<std::string> getCmdOutBytes(const std::string& command,
                                   std::chrono::milliseconds limit = std::chrono::seconds(3));

// Whether an HTTP GET of `address` completes within `limit`, whatever its
// status. Loopback is never reached through a proxy; other hosts through the
// environment's proxy, if any.
bool CheckAddr(const std::string& address, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Collectors; none returns an absent list.
// Alive, CPU and memory of the agent and of the updater (three values
// when no single updater runs).
std::vector<MetricValue> AgentMetrics();
// 0 when plugin.wget answers, 1 when not.
std::vector<MetricValue> AgentAddrResolution();
// The retries towards the main and the gray transfer servers since start.
std::vector<MetricValue> AgentRetry();
// The size of resend.datadir in whole MiB.
std::vector<MetricValue> FilledDataMetrics();

}  // namespace agent::funcs
