// The host gauges that collectors set on every run and the metrics view
// exposes, all named sys_host_<name>:
//
//   define::Host().cpu_usage->WithLabelValues({"cpu0"}).Set(12.5);
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/metrics.h"

namespace agent::define {

using common::metrics::GaugeVec;

class HostGauges {
 public:
  HostGauges();
  HostGauges(const HostGauges&) = delete;
  HostGauges& operator=(const HostGauges&) = delete;

  // Registers every gauge but the four memory ones; done once at start.
  Result<void> RegisterAtStart(common::metrics::Registry& registry) const;

  // Registers the four memory gauges: the memory collector calls this after
  // its first successful run, so they are exposed only from then on. Only the
  // first call registers; later calls do nothing.
  Result<void> RegisterMemory(common::metrics::Registry& registry);

 private:
  // Declared before the gauges: the gauges' initialisers fill them.
  std::vector<std::shared_ptr<GaugeVec>> atStart_;
  std::vector<std::shared_ptr<GaugeVec>> memory_;
  std::atomic<bool> memoryRegistered_{false};

  std::shared_ptr<GaugeVec> define(std::string name, std::string help, std::vector<std::string> labels);
  std::shared_ptr<GaugeVec> defineMemory(std::string name, std::string help);

 public:
  // Label cpu.
  const std::shared_ptr<GaugeVec> cpu_usage = define("cpu_usage", "node cpu usage", {"cpu"});
  const std::shared_ptr<GaugeVec> cpu_iowait = define("cpu_iowait", "node cpu iowait", {"cpu"});
  const std::shared_ptr<GaugeVec> cpu_irq = define("cpu_irq", "node cpu irq", {"cpu"});
  const std::shared_ptr<GaugeVec> cpu_softirq = define("cpu_softirq", "node cpu softirq", {"cpu"});
  const std::shared_ptr<GaugeVec> cpu_idle = define("cpu_idle", "node cpu idle", {"cpu"});
  const std::shared_ptr<GaugeVec> cpu_user = define("cpu_user", "node cpu user", {"cpu"});
  const std::shared_ptr<GaugeVec> cpu_nice = define("cpu_nice", "node cpu nice", {"cpu"});
  const std::shared_ptr<GaugeVec> cpu_system = define("cpu_system", "node cpu system", {"cpu"});
  const std::shared_ptr<GaugeVec> cpu_steal = define("cpu_steal", "node cpu steal", {"cpu"});
  const std::shared_ptr<GaugeVec> cpu_guest = define("cpu_guest", "node cpu guest", {"cpu"});

  // No labels: set with WithLabelValues({}).
  const std::shared_ptr<GaugeVec> loadavg1min = define("loadavg1min", "node load avg 1 min", {});
  const std::shared_ptr<GaugeVec> loadavg5min = define("loadavg5min", "node load avg 5 min", {});
  const std::shared_ptr<GaugeVec> loadavg15min = define("loadavg15min", "node load avg 15 min", {});
  const std::shared_ptr<GaugeVec> memory_used = defineMemory("memory_used", "node memory used");
  const std::shared_ptr<GaugeVec> memory_free = defineMemory("memory_free", "node memory free");
  const std::shared_ptr<GaugeVec> memory_used_percent = defineMemory("memory_used_percent", "node memory used percent");
  const std::shared_ptr<GaugeVec> memory_free_percent = defineMemory("memory_free_percent", "node memory free percent");

  // Label iface.
  const std::shared_ptr<GaugeVec> net_in_bytes = define("net_in_bytes", "node net in bytes", {"iface"});
  const std::shared_ptr<GaugeVec> net_out_bytes = define("net_out_bytes", "node net out bytes", {"iface"});
  const std::shared_ptr<GaugeVec> net_in_percent = define("net_in_percent", "node net in percent", {"iface"});
  const std::shared_ptr<GaugeVec> net_out_percent = define("net_out_percent", "node net out percent", {"iface"});

  // Label device.
  const std::shared_ptr<GaugeVec> disk_io_read_requests =
      define("disk_io_read_requests", "node disk read iops", {"device"});
  const std::shared_ptr<GaugeVec> disk_io_write_requests =
      define("disk_io_write_requests", "node disk write iops", {"device"});
  const std::shared_ptr<GaugeVec> disk_io_util = define("disk_io_util", "node disk io util", {"device"});
  const std::shared_ptr<GaugeVec> disk_io_read_bytes =
      define("disk_io_read_bytes", "node disk io read bytes", {"device"});
  // Exposed with the capital W, unlike its read twin.
  const std::shared_ptr<GaugeVec> disk_io_Write_bytes =
      define("disk_io_Write_bytes", "node disk io write bytes", {"device"});

  // Labels device, mount.
  const std::shared_ptr<GaugeVec> disk_df_free = define("disk_df_free", "node disk df free", {"device", "mount"});
  const std::shared_ptr<GaugeVec> disk_df_used = define("disk_df_used", "node disk df used", {"device", "mount"});
  const std::shared_ptr<GaugeVec> disk_df_free_percent =
      define("disk_df_free_percent", "node disk df free percent", {"device", "mount"});
  const std::shared_ptr<GaugeVec> disk_df_used_percent =
      define("disk_df_used_percent", "node disk df used percent", {"device", "mount"});
  const std::shared_ptr<GaugeVec> disk_inodes_free =
      define("disk_inodes_free", "node disk inodes free", {"device", "mount"});
  const std::shared_ptr<GaugeVec> disk_inodes_used =
      define("disk_inodes_used", "node disk inodes used", {"device", "mount"});
  const std::shared_ptr<GaugeVec> disk_inodes_free_percent =
      define("disk_inodes_free_percent", "node disk inodes free percent", {"device", "mount"});
  const std::shared_ptr<GaugeVec> disk_inodes_used_percent =
      define("disk_inodes_used_percent", "node disk inodes used percent", {"device", "mount"});

  // Labels process, pid (help text left empty).
  const std::shared_ptr<GaugeVec> process_alive = define("process_alive", "", {"process", "pid"});

  // Label plugin.
  const std::shared_ptr<GaugeVec> plugin_current_latency =
      define("plugin_current_latency", "node plugin current latency", {"plugin"});
  const std::shared_ptr<GaugeVec> plugin_max_latency =
      define("plugin_max_latency", "node plugin max latency", {"plugin"});
  const std::shared_ptr<GaugeVec> plugin_fail_num = define("plugin_fail_num", "node plugin fail number", {"plugin"});
};

// The process-wide host gauges, set by the collectors and registered with
// common::metrics::DefaultRegistry().
HostGauges& Host();

}  // namespace agent::define
