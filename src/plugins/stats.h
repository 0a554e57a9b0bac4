// Per-plugin run statistics, keyed by the plugin's ScriptName; entries are
// created on first use and never removed. Readers get copies taken under the
// table's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace agent::plugins {

using StatsTable = std::map<std::string, int64_t>;

StatsTable GetCurrentLatencyMap();  // latest run, milliseconds
StatsTable GetMaxLantencyMap();     // longest run, milliseconds
StatsTable GetFailedNumMap();       // failed runs since start

// One more failed run of `scriptName`.
void updateFailedNum(const std::string& scriptName);

// Records a run of `scriptName` that began at `start`: its latency in whole
// milliseconds becomes the current one, and the maximum when larger. Returns
// the latency.
int64_t updateLatency(const std::string& scriptName, std::chrono::steady_clock::time_point start);

}  // namespace agent::plugins
