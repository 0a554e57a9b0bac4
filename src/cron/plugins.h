// The plugin synchronisation: keeps the running plugins, the script files in
// plugin.dir and the watched process and port lists equal to what the
// heartbeat servers list for this host, and exports the plugin statistics as
// gauges.
#pragma once

#include <string>

#include "common/scheduler.h"
#include "grpc/hbs.h"
#include "plugins/scheduler.h"
#include "quorvex3/heartbeat.pb.h"

namespace agent::cron {

// Starts the synchronisation task, schedules the gauge export on
// `scheduler`, and returns.
void SyncMinePlugins(common::Scheduler& scheduler = common::Periodic());

// The synchronisation task: a cycle every heartbeat.interval seconds (60 when
// not positive), the first one period after the start. Returns only when
// plugin.dir cannot be listed. Its pauses go by `clock`.
void syncMinePlugins(common::TickClock& clock = common::SteadyClock());

// One cycle. False when plugin.dir cannot be listed (the task then ends).
// Nothing happens while `servers` knows no heartbeat server.
bool syncMinePluginsOnce(grpc::HbsPresence& servers);

// Removes every entry directly inside `dir` whose name occurs in no item's
// ScriptName, without following symbolic links; a subdirectory is removed
// only when empty. False when the directory cannot be listed.
bool cleanPluginDir(const std::string& dir, const google::protobuf::RepeatedPtrField<quorvex3::MonitorItem>& items);

// Stops and forgets every running plugin whose key is not in `plugins`.
void DelNoUsePlugins(const plugins::PluginTable& plugins);

// Stops and forgets every running plugin.
void ClearAllPlugins();

// Stops the plugin's scheduler (a run in progress completes) and forgets it.
void deletePlugin(const std::string& key);

// Schedules the gauge export: every heartbeat.interval seconds (60 when not
// positive), the first at once.
void pluginsToPrometheus(common::Scheduler& scheduler);

// Copies the three statistics tables into the plugin gauges once.
void exportPluginGauges();

}  // namespace agent::cron
