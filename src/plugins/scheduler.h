// The running plugins: one scheduler task per plugin that runs its script at
// a fixed period, and one run of a plugin (check its files, execute with a
// time limit, send what it printed).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/task.h"
#include "quorvex3/heartbeat.pb.h"

namespace agent::plugins {

using PluginTable = std::map<std::string, quorvex3::MonitorItem>;  // keyed by ScriptMD5

// A plugin's scheduler: after a random offset below its period, runs the
// plugin every Frequency seconds until stopped. Runs never overlap; a run that
// outlasts the period is followed at once by the next one, further ticks are
// dropped. Copies share one scheduler. Its ticks keep `clock`.
class PluginScheduler {
 public:
  explicit PluginScheduler(quorvex3::MonitorItem plugin, common::TickClock& clock = common::SteadyClock());

  // Starts the scheduler task, which runs Run.
  void Schedule() const;

  // The scheduler task's body: waits for the offset and then runs the plugin
  // at each tick; returns once stopped.
  void Run() const;

  // Closes Quit: a run in progress completes, no further run starts.
  void Stop() const;
  bool Stopped() const;

  const quorvex3::MonitorItem& Plugin() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The running plugins, both keyed by ScriptMD5. Only the plugin
// synchronisation task reads and writes them.
extern PluginTable Plugins;
extern std::map<std::string, PluginScheduler> PluginsWithScheduler;

// Schedules every entry of `plugins` whose key is not yet in Plugins; a
// Frequency of 0 or less becomes 60 in the stored item. Keys already present
// are left alone.
void AddNewPlugins(const PluginTable& plugins);

// One run of `plugin`; the latency is recorded whatever the outcome.
void PluginRun(const quorvex3::MonitorItem& plugin);

// A Frequency of 0 or less means 60 seconds; both are capped at a year.
int64_t PluginPeriodSeconds(int64_t frequency);

// A ScriptTimeout of 0 or less means 30 seconds.
std::chrono::seconds PluginTimeLimit(int64_t scriptTimeout);

}  // namespace agent::plugins
