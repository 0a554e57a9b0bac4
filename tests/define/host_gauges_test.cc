/*
 * Checks the names, help texts, labels and registration of the host gauges by comparing the
 * registry's whole text output with a fixed copy. The gauges are registered in two steps: all but
 * the memory gauges at start, the memory gauges later by a call that may be repeated. A gauge
 * appears in the output only once it is registered and has been given a value, so the test sets
 * every gauge between the two steps and watches the output grow.
 */
#include "define/host_gauges.h"

#include <gtest/gtest.h>

namespace agent::define {
namespace {

// Sets every gauge to 1 with every label value "x".
void setAll(const HostGauges& g) {
  // Lists all 38 gauges by address so that one loop can serve them. A gauge left out here would
  // never get a value, would stay hidden in the output, and would make the comparison with
  // kAllGauges fail; a new gauge therefore has to be added both here and there.
  for (const auto* gauge : {&g.cpu_usage,
                            &g.cpu_iowait,
                            &g.cpu_irq,
                            &g.cpu_softirq,
                            &g.cpu_idle,
                            &g.cpu_user,
                            &g.cpu_nice,
                            &g.cpu_system,
                            &g.cpu_steal,
                            &g.cpu_guest,
                            &g.loadavg1min,
                            &g.loadavg5min,
                            &g.loadavg15min,
                            &g.memory_used,
                            &g.memory_free,
                            &g.memory_used_percent,
                            &g.memory_free_percent,
                            &g.net_in_bytes,
                            &g.net_out_bytes,
                            &g.net_in_percent,
                            &g.net_out_percent,
                            &g.disk_io_read_requests,
                            &g.disk_io_write_requests,
                            &g.disk_io_util,
                            &g.disk_io_read_bytes,
                            &g.disk_io_Write_bytes,
                            &g.disk_df_free,
                            &g.disk_df_used,
                            &g.disk_df_free_percent,
                            &g.disk_df_used_percent,
                            &g.disk_inodes_free,
                            &g.disk_inodes_used,
                            &g.disk_inodes_free_percent,
                            &g.disk_inodes_used_percent,
                            &g.process_alive,
                            &g.plugin_current_latency,
                            &g.plugin_max_latency,
                            &g.plugin_fail_num}) {
    // The number of labels comes from the gauge's own description, so one line fits all: a load
    // gauge gets no values, a cpu gauge one "x", and a disk_df gauge two, for device and mount.
    std::vector<std::string_view> values((*gauge)->Describe()[0].labelNames.size(), "x");
    (*gauge)->WithLabelValues(values).Set(1);
  }
}

// The exact output once every gauge is registered and set to 1. Each gauge gives a HELP line, a
// TYPE line and one sample; process_alive has no HELP line. The gauges are sorted by name in byte
// order, so "disk_io_Write_bytes" comes before "disk_io_read_bytes" because capitals sort first,
// and "loadavg15min" comes before "loadavg1min" because '5' sorts before 'm'. The capital W
// belongs to the exported name. A renamed gauge may have to move to another place in this text.
const char* const kAllGauges =
    "# HELP sys_host_cpu_guest node cpu guest\n# TYPE sys_host_cpu_guest gauge\nsys_host_cpu_guest{cpu=\"x\"} 1\n"
    "# HELP sys_host_cpu_idle node cpu idle\n# TYPE sys_host_cpu_idle gauge\nsys_host_cpu_idle{cpu=\"x\"} 1\n"
    "# HELP sys_host_cpu_iowait node cpu iowait\n# TYPE sys_host_cpu_iowait gauge\nsys_host_cpu_iowait{cpu=\"x\"} 1\n"
    "# HELP sys_host_cpu_irq node cpu irq\n# TYPE sys_host_cpu_irq gauge\nsys_host_cpu_irq{cpu=\"x\"} 1\n"
    "# HELP sys_host_cpu_nice node cpu nice\n# TYPE sys_host_cpu_nice gauge\nsys_host_cpu_nice{cpu=\"x\"} 1\n"
    "# HELP sys_host_cpu_softirq node cpu softirq\n# TYPE sys_host_cpu_softirq gauge\nsys_host_cpu_softirq{cpu=\"x\"} "
    "1\n"
    "# HELP sys_host_cpu_steal node cpu steal\n# TYPE sys_host_cpu_steal gauge\nsys_host_cpu_steal{cpu=\"x\"} 1\n"
    "# HELP sys_host_cpu_system node cpu system\n# TYPE sys_host_cpu_system gauge\nsys_host_cpu_system{cpu=\"x\"} 1\n"
    "# HELP sys_host_cpu_usage node cpu usage\n# TYPE sys_host_cpu_usage gauge\nsys_host_cpu_usage{cpu=\"x\"} 1\n"
    "# HELP sys_host_cpu_user node cpu user\n# TYPE sys_host_cpu_user gauge\nsys_host_cpu_user{cpu=\"x\"} 1\n"
    "# HELP sys_host_disk_df_free node disk df free\n# TYPE sys_host_disk_df_free "
    "gauge\nsys_host_disk_df_free{device=\"x\",mount=\"x\"} 1\n"
    "# HELP sys_host_disk_df_free_percent node disk df free percent\n# TYPE sys_host_disk_df_free_percent "
    "gauge\nsys_host_disk_df_free_percent{device=\"x\",mount=\"x\"} 1\n"
    "# HELP sys_host_disk_df_used node disk df used\n# TYPE sys_host_disk_df_used "
    "gauge\nsys_host_disk_df_used{device=\"x\",mount=\"x\"} 1\n"
    "# HELP sys_host_disk_df_used_percent node disk df used percent\n# TYPE sys_host_disk_df_used_percent "
    "gauge\nsys_host_disk_df_used_percent{device=\"x\",mount=\"x\"} 1\n"
    "# HELP sys_host_disk_inodes_free node disk inodes free\n# TYPE sys_host_disk_inodes_free "
    "gauge\nsys_host_disk_inodes_free{device=\"x\",mount=\"x\"} 1\n"
    "# HELP sys_host_disk_inodes_free_percent node disk inodes free percent\n# TYPE sys_host_disk_inodes_free_percent "
    "gauge\nsys_host_disk_inodes_free_percent{device=\"x\",mount=\"x\"} 1\n"
    "# HELP sys_host_disk_inodes_used node disk inodes used\n# TYPE sys_host_disk_inodes_used "
    "gauge\nsys_host_disk_inodes_used{device=\"x\",mount=\"x\"} 1\n"
    "# HELP sys_host_disk_inodes_used_percent node disk inodes used percent\n# TYPE sys_host_disk_inodes_used_percent "
    "gauge\nsys_host_disk_inodes_used_percent{device=\"x\",mount=\"x\"} 1\n"
    "# HELP sys_host_disk_io_Write_bytes node disk io write bytes\n# TYPE sys_host_disk_io_Write_bytes "
    "gauge\nsys_host_disk_io_Write_bytes{device=\"x\"} 1\n"
    "# HELP sys_host_disk_io_read_bytes node disk io read bytes\n# TYPE sys_host_disk_io_read_bytes "
    "gauge\nsys_host_disk_io_read_bytes{device=\"x\"} 1\n"
    "# HELP sys_host_disk_io_read_requests node disk read iops\n# TYPE sys_host_disk_io_read_requests "
    "gauge\nsys_host_disk_io_read_requests{device=\"x\"} 1\n"
    "# HELP sys_host_disk_io_util node disk io util\n# TYPE sys_host_disk_io_util "
    "gauge\nsys_host_disk_io_util{device=\"x\"} 1\n"
    "# HELP sys_host_disk_io_write_requests node disk write iops\n# TYPE sys_host_disk_io_write_requests "
    "gauge\nsys_host_disk_io_write_requests{device=\"x\"} 1\n"
    "# HELP sys_host_loadavg15min node load avg 15 min\n# TYPE sys_host_loadavg15min gauge\nsys_host_loadavg15min 1\n"
    "# HELP sys_host_loadavg1min node load avg 1 min\n# TYPE sys_host_loadavg1min gauge\nsys_host_loadavg1min 1\n"
    "# HELP sys_host_loadavg5min node load avg 5 min\n# TYPE sys_host_loadavg5min gauge\nsys_host_loadavg5min 1\n"
    "# HELP sys_host_memory_free node memory free\n# TYPE sys_host_memory_free gauge\nsys_host_memory_free 1\n"
    "# HELP sys_host_memory_free_percent node memory free percent\n# TYPE sys_host_memory_free_percent "
    "gauge\nsys_host_memory_free_percent 1\n"
    "# HELP sys_host_memory_used node memory used\n# TYPE sys_host_memory_used gauge\nsys_host_memory_used 1\n"
    "# HELP sys_host_memory_used_percent node memory used percent\n# TYPE sys_host_memory_used_percent "
    "gauge\nsys_host_memory_used_percent 1\n"
    "# HELP sys_host_net_in_bytes node net in bytes\n# TYPE sys_host_net_in_bytes "
    "gauge\nsys_host_net_in_bytes{iface=\"x\"} 1\n"
    "# HELP sys_host_net_in_percent node net in percent\n# TYPE sys_host_net_in_percent "
    "gauge\nsys_host_net_in_percent{iface=\"x\"} 1\n"
    "# HELP sys_host_net_out_bytes node net out bytes\n# TYPE sys_host_net_out_bytes "
    "gauge\nsys_host_net_out_bytes{iface=\"x\"} 1\n"
    "# HELP sys_host_net_out_percent node net out percent\n# TYPE sys_host_net_out_percent "
    "gauge\nsys_host_net_out_percent{iface=\"x\"} 1\n"
    "# HELP sys_host_plugin_current_latency node plugin current latency\n# TYPE sys_host_plugin_current_latency "
    "gauge\nsys_host_plugin_current_latency{plugin=\"x\"} 1\n"
    "# HELP sys_host_plugin_fail_num node plugin fail number\n# TYPE sys_host_plugin_fail_num "
    "gauge\nsys_host_plugin_fail_num{plugin=\"x\"} 1\n"
    "# HELP sys_host_plugin_max_latency node plugin max latency\n# TYPE sys_host_plugin_max_latency "
    "gauge\nsys_host_plugin_max_latency{plugin=\"x\"} 1\n"
    "# TYPE sys_host_process_alive gauge\nsys_host_process_alive{pid=\"x\",process=\"x\"} 1\n";

// The order of the steps matters: the output is checked while nothing is set, then with values but
// without the memory gauges, and last with everything.
TEST(HostGaugesTest, UnsetGaugesAreHiddenAndMemoryGaugesComeLater) {
  HostGauges gauges;
  // A registry of the test's own, so that the output holds these gauges and no others, which the
  // exact comparison at the end depends on.
  common::metrics::Registry registry;
  ASSERT_TRUE(gauges.RegisterAtStart(registry));
  // Registered gauges without a value give no output at all, not even HELP and TYPE lines, and
  // this includes gauges without labels such as the load averages.
  EXPECT_EQ(registry.Expose(), "");
  EXPECT_FALSE(gauges.RegisterAtStart(registry));  // a second start-up registration is refused

  // Sets the memory gauges too, although they are not registered yet; their values are kept and
  // show up after RegisterMemory.
  setAll(gauges);
  // 38 gauges are set, and the 4 memory gauges are still unregistered, which leaves 34.
  EXPECT_EQ(registry.Gather().size(), 34u);
  // Searching for "memory" is enough, as the names of all four late gauges contain it and no other
  // gauge's name or help text does.
  EXPECT_EQ(registry.Expose().find("memory"), std::string::npos);

  ASSERT_TRUE(gauges.RegisterMemory(registry));
  // Returns true again, whereas a repeated RegisterAtStart returns false, so callers may call this
  // one every time without checking whether it has run.
  ASSERT_TRUE(gauges.RegisterMemory(registry));  // only the first call registers
  // Compares the complete text, so a changed help text, label name or order fails here, and so
  // would a memory gauge that the second call had registered twice.
  EXPECT_EQ(registry.Expose(), kAllGauges);
}

}  // namespace
}  // namespace agent::define
