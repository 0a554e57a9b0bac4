/*
 * Keeps the last latency, the longest latency and the number of failures per script name in three
 * tables, each under its own lock. The scheduler's runs write them through the two update
 * functions, and the getters return copies. Copies from two getters can stem from different
 * moments.
 */
#include "plugins/stats.h"

#include <mutex>
#include <shared_mutex>

#include "talvern/log/log.h"

namespace agent::plugins {
namespace {

std::shared_mutex PluginLatencyMapLocker;
StatsTable PluginLatencyMap;
std::shared_mutex PluginMaxLatencyLocker;
StatsTable PluginMaxLatencyMap;
std::shared_mutex PluginFailedLatencyLocker;
StatsTable PluginFailedLatencyMap;

StatsTable CopyOf(const StatsTable& table, std::shared_mutex& lock) {
  // The returned copy is complete before the lock is released.
  std::shared_lock shared(lock);
  return table;
}

}  // namespace

StatsTable GetCurrentLatencyMap() { return CopyOf(PluginLatencyMap, PluginLatencyMapLocker); }
StatsTable GetMaxLantencyMap() { return CopyOf(PluginMaxLatencyMap, PluginMaxLatencyLocker); }
StatsTable GetFailedNumMap() { return CopyOf(PluginFailedLatencyMap, PluginFailedLatencyLocker); }

void updateFailedNum(const std::string& scriptName) {
  std::unique_lock lock(PluginFailedLatencyLocker);
  // A new entry starts at 0, so the first failure gives 1.
  ++PluginFailedLatencyMap[scriptName];
}

int64_t updateLatency(const std::string& scriptName, std::chrono::steady_clock::time_point start) {
  // The only place that holds two of these locks: always current, then maximum.
  std::unique_lock current(PluginLatencyMapLocker);
  std::unique_lock maximum(PluginMaxLatencyLocker);
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  PluginLatencyMap[scriptName] = latency;
  // Runs of 120, 80 and 200 ms leave a maximum of 120, 120 and 200.
  auto [entry, inserted] = PluginMaxLatencyMap.try_emplace(scriptName, latency);
  if (!inserted && entry->second < latency) entry->second = latency;
  log::INFOF("[scheduler][updateLatency] run plugin:{}, latency time:{}\n", scriptName, latency);
  return latency;
}

}  // namespace agent::plugins
