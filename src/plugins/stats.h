// Per-plugin run statistics, keyed by the plugin's ScriptName; entries are
// created on first use and never removed. Readers get copies taken under the
// table's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace agent::plugins {

using StatsTable = std::map<std::string, int64_t>;

StatsTable GetCurrentLatencyMap();  // latest run, milliseconds
StatsTable GetMaxLantencyMap();     // longest run, milliseconds
StatsTable GetFailedNumMap();       // failed runs since start

// Numeric values produced by plugins since start.
inline std::atomic<int64_t> PluginProcesNum{0};

}  // namespace agent::plugins
