/*
 * Brings the plugins, their script files and the watched lists in line with the heartbeat servers'
 * answer, and in a separate scheduled loop copies the plugin statistics into gauges. A cycle sets
 * the watched lists, cleans the directory, then stops unused plugins before handing over the new
 * table. Running plugins are tracked in two maps with the same keys, the script MD5s. A cycle
 * without a known server or an answer changes nothing, so the plugins go on as they were.
 */
#include "cron/plugins.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/console.h"
#include "common/file.h"
#include "common/task.h"
#include "config/config.h"
#include "define/host_gauges.h"
#include "grpc/hbs.h"
#include "plugins/stats.h"
#include "talvern/log/log.h"
#include "watched/lists.h"

namespace agent::cron {
namespace {

constexpr int64_t kDefaultPeriodSeconds = 60;

int64_t PeriodSeconds(int64_t interval) { return interval > 0 ? interval : kDefaultPeriodSeconds; }

// The entry name is sought inside the script name, not the other way round: for script
// "disk_check.sh" the entries "disk_check.sh" and "check.sh" stay, but "disk_check.sh.bak" goes.
// With no items nothing matches, so every entry is up for removal.
bool NamedByAnItem(const std::string& name, const google::protobuf::RepeatedPtrField<quorvex3::MonitorItem>& items) {
  for (const auto& item : items) {
    if (item.scriptname().find(name) != std::string::npos) return true;
  }
  return false;
}

void exportTable(const plugins::StatsTable& table, common::metrics::GaugeVec& gauge) {
  for (const auto& [scriptName, value] : table) {
    // The prefix is part of the label's value: script "a.sh" is exposed with plugin="plugin=a.sh".
    gauge.WithLabelValues({"plugin=" + scriptName}).Set(static_cast<double>(value));
  }
}

}  // namespace

void SyncMinePlugins(common::Scheduler& scheduler) {
  common::StartTask("sync_plugins", [] { syncMinePlugins(common::SteadyClock()); });
  pluginsToPrometheus(scheduler);
}

void syncMinePlugins(common::TickClock& clock) {
  // Read once, so a changed interval has no effect on a running task.
  const int64_t period = PeriodSeconds(config::Config()->heartbeat.interval);
  grpc::HbsPresence servers("[cron][syncMinePlugins]");
  do {
    common::SleepSeconds(period, clock);
  } while (syncMinePluginsOnce(servers));
}

bool syncMinePluginsOnce(grpc::HbsPresence& servers) {
  if (!servers.Known()) return true;  // the next cycle looks again
  const auto cfg = config::Config();
  auto response = grpc::MinePlugins(cfg->ip);
  if (!response) return true;  // logged by the client; the next cycle asks again

  // Set before the directory is read, so the lists are taken even in the cycle that ends the task.
  watched::SetMonitorProcesses({response->monitorprocesses().begin(), response->monitorprocesses().end()});
  watched::SetPorts({response->monitorports().begin(), response->monitorports().end()});

  const auto& items = response->monitoritems();
  if (!cleanPluginDir(cfg->plugin.dir, items)) return false;

  if (items.empty()) {
    log::INFOF("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    ClearAllPlugins();
    return true;
  }
  plugins::PluginTable next;
  for (const auto& item : items) {
    // Keyed by content, so an edited script arrives under a new key and its old key counts as
    // unused. An item without an MD5 is not run, yet its name still protects its file in
    // cleanPluginDir.
    if (!item.scriptmd5().empty()) next[item.scriptmd5()] = item;  // a later item replaces an earlier one
  }
  DelNoUsePlugins(next);
  plugins::AddNewPlugins(next);
  return true;
}

bool cleanPluginDir(const std::string& dir, const google::protobuf::RepeatedPtrField<quorvex3::MonitorItem>& items) {
  auto names = common::file::ListDirectory(dir);
  if (!names) {
    console::PrintLine(fmt::format("[cron][syncMinePlugins] Read dir error: {}", dir));
    return false;
  }
  for (const std::string& name : *names) {
    if (NamedByAnItem(name, items)) continue;
    // remove() takes a symbolic link itself, never its target, and a
    // directory only when it is empty.
    std::error_code removeError;
    std::filesystem::remove(std::filesystem::path(dir) / name, removeError);
    if (removeError) {
      console::PrintLine(fmt::format("[cron][syncMinePlugins] Fail to delete file: {}", name));
    } else {
      console::PrintLine(fmt::format("[cron][syncMinePlugins] Succeed to delete file: {}", name));
    }
  }
  return true;
}

void DelNoUsePlugins(const plugins::PluginTable& plugins) {
  // Keys are collected first because deletePlugin erases from the map this loop walks, which would
  // invalidate its iterator.
  std::vector<std::string> unused;
  for (const auto& [key, item] : plugins::Plugins) {
    if (!plugins.contains(key)) unused.push_back(key);
  }
  for (const std::string& key : unused) deletePlugin(key);
}

void ClearAllPlugins() {
  while (!plugins::Plugins.empty()) deletePlugin(plugins::Plugins.begin()->first);
}

void deletePlugin(const std::string& key) {
  if (auto scheduler = plugins::PluginsWithScheduler.find(key); scheduler != plugins::PluginsWithScheduler.end()) {
    scheduler->second.Stop();
    plugins::PluginsWithScheduler.erase(scheduler);
  }
  // Comes last because ClearAllPlugins passes a reference to the key stored in this map; key must
  // not be read after the erase.
  plugins::Plugins.erase(key);
}

void pluginsToPrometheus(common::Scheduler& scheduler) {
  const std::chrono::seconds period(PeriodSeconds(config::Config()->heartbeat.interval));
  // The callback returns the delay until its next run. It captures the period by value, since it
  // outlives this call.
  scheduler.Loop(scheduler.Now(), [period] {
    exportPluginGauges();
    return period;
  });
}

void exportPluginGauges() {
  exportTable(plugins::GetCurrentLatencyMap(), *define::Host().plugin_current_latency);
  exportTable(plugins::GetMaxLantencyMap(), *define::Host().plugin_max_latency);
  exportTable(plugins::GetFailedNumMap(), *define::Host().plugin_fail_num);
}

}  // namespace agent::cron
