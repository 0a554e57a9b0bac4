// The catalogue of named metrics: the names collectors put into their values,
// with a Chinese display name and an English description, grouped by type for
// the collect view.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::define {

// A text naming a group of metrics.
using MetricType = std::string_view;

// These texts are the keys of MetricOverview and of the JSON, so changing one renames a key for
// the view's readers. They must stay distinct, or the map would keep only one of the two entries.
// Their byte order, not the order of declaration, decides the output: kernel_log comes between io
// and load.
inline constexpr MetricType CPU = "cpu";
inline constexpr MetricType DISK = "disk";
inline constexpr MetricType IO = "io";
inline constexpr MetricType KLOG = "kernel_log";
inline constexpr MetricType LOAD = "load";
inline constexpr MetricType MEM = "memory";
inline constexpr MetricType NET = "net";
inline constexpr MetricType PROC = "process";
inline constexpr MetricType SELF = "self_monitor";
inline constexpr MetricType SOCKET = "socket";

// Holds views and owns no text. The characters must outlive every copy, and MetricOverview keeps
// copies until the process ends, so use string literals.
struct Metric {
  std::string_view Name;
  // Must be valid UTF-8: dump() in MetricOverviewJSON throws on other bytes.
  std::string_view NameCHN;
  std::string_view Annotation;
};

// The three fields have the same type, so swapped texts still compile; keep the order Name,
// NameCHN, Annotation. A new record reaches the collect view only when it is also added to its
// type's list in MetricOverview.
inline constexpr Metric CpuUsage{"sys.host.cpu.usage", "cpu使用率", "cpu usage percent"};
inline constexpr Metric CpuIoWait{"sys.host.cpu.iowait", "cpu等待IO时间", "cpu io wait time"};
inline constexpr Metric CpuIrq{"sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time"};
inline constexpr Metric CpuSoftIrq{"sys.host.cpu.softirq", "cpu软中断时间", "cpu soft irq time"};
inline constexpr Metric CpuIdle{"sys.host.cpu.idle", "cpu空闲时间", "cpu idle time"};
inline constexpr Metric CpuUser{"sys.host.cpu.user", "cpu用户态时间", "cpu user time"};
inline constexpr Metric CpuNice{"sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice"};
inline constexpr Metric CpuSystem{"sys.host.cpu.system", "cpu内核态时间", "cpu system time"};
inline constexpr Metric CpuSteal{"sys.host.cpu.steal", "cpu其他虚拟机占用时间", "cpu steal time"};
inline constexpr Metric CpuGuest{"sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time"};
// By their texts, the four higher records count cores above a limit and are not percentages. The
// ranges overlap: with cores at 10, 60, 75 and 95, higher50 is 3, higher70 is 2, and higher85 and
// higher90 are 1 each.
inline constexpr Metric CpuSoftIrqHigher50{"sys.host.cpu.softirq.higher50", "cpu软中断超过%50的核数",
                                           "cpu number(soft_irq > 50)"};
inline constexpr Metric CpuSoftIrqHigher70{"sys.host.cpu.softirq.higher70", "cpu软中断超过%70的核数",
                                           "cpu number(soft_irq > 70)"};
inline constexpr Metric CpuSoftIrqHigher85{"sys.host.cpu.softirq.higher85", "cpu软中断超过%85的核数",
                                           "cpu number(soft_irq > 85)"};
inline constexpr Metric CpuSoftIrqHigher90{"sys.host.cpu.softirq.higher90", "cpu软中断超过%90的核数",
                                           "cpu number(soft_irq > 90)"};

inline constexpr Metric DiskUsed{"sys.host.disk.df.used", "磁盘使用量", "disk used"};
inline constexpr Metric DiskFree{"sys.host.disk.df.free", "磁盘空闲量", "disk free"};
// A ratio takes the name of its amount plus ".percent", here and for the inodes, so a prefix
// search for the amount also finds the ratio.
inline constexpr Metric DiskUsedPercent{"sys.host.disk.df.used.percent", "磁盘使用率", "disk used percent"};
inline constexpr Metric DiskFreePercent{"sys.host.disk.df.free.percent", "磁盘空闲率", "disk free percent"};
// Listed under DISK like the df records, but its name has "fs" in place of "df", so a search for
// "sys.host.disk.df" misses it.
inline constexpr Metric DiskFsReadOnly{"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only"};
inline constexpr Metric DiskInodesFree{"sys.host.disk.inodes.free", "磁盘inode空闲量", "disk inode free"};
inline constexpr Metric DiskInodesUsed{"sys.host.disk.inodes.used", "磁盘inode使用量", "disk inode used"};
inline constexpr Metric DiskInodesFreePercent{"sys.host.disk.inodes.free.percent", "磁盘inode空闲率",
                                              "disk inode free percent"};
inline constexpr Metric DiskInodesUsedPercent{"sys.host.disk.inodes.used.percent", "磁盘inode使用率",
                                              "disk inode used percent"};

// These names also start with "sys.host.disk." although their type is IO, so the type cannot be
// told from that prefix; the lists in MetricOverview decide it.
inline constexpr Metric DiskIoRead{"sys.host.disk.io.read.bytes", "磁盘读流量", "disk io read bytes"};
inline constexpr Metric DiskIoReadReq{"sys.host.disk.io.read.requests", "磁盘读请求数", "disk read requests"};
inline constexpr Metric DiskIoRrqm{"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数",
                                   "disk read requests merged per second"};
inline constexpr Metric DiskIoUtil{"sys.host.disk.io.util", "磁盘IO耗时占比(描述待准确)", "disk io util percent"};
// The name ends in "await", the average time of a request, whereas CpuIoWait ends in "iowait" and
// is processor time.
inline constexpr Metric DiskIoWait{"sys.host.disk.io.await", "磁盘平均IO延迟", "disk io average wait time"};
inline constexpr Metric DiskIoWrite{"sys.host.disk.io.write.bytes", "磁盘写流量", "disk io write bytes"};
inline constexpr Metric DiskIoWriteReq{"sys.host.disk.io.write.requests", "磁盘写请求数", "disk write requests"};
inline constexpr Metric DiskIoWrqm{"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数",
                                   "disk write requests merged per second"};

// The window is part of the last name segment, with no dot before it. A load average is not a
// percentage and can rise above 100.
inline constexpr Metric LoadAvg1Min{"sys.host.loadavg1min", "CPU1分钟平均负载", "cpu load average in past 1 min"};
inline constexpr Metric LoadAvg5Min{"sys.host.loadavg5min", "CPU5分钟平均负载", "cpu load average in past 5 min"};
inline constexpr Metric LoadAvg15Min{"sys.host.loadavg15min", "CPU15分钟平均负载", "cpu load average in past 15 min"};

inline constexpr Metric ProcETime{"sys.host.process.etime", "进程运行时间", "process execute time"};
inline constexpr Metric ProcOpenFile{"sys.host.process.open.file", "进程打开文件数", "process open file"};
// The name has no "memory" segment, unlike that of ProcMemUsage, so a search for "process.memory"
// does not find it.
inline constexpr Metric ProcMemRss{"sys.host.process.rss", "进程占用内存RSS", "process memory rss"};
inline constexpr Metric ProcAlive{"sys.host.process.alive", "进程是否存活", "process alive"};
inline constexpr Metric ProcMemUsage{"sys.host.process.memory.usage", "进程内存使用率", "process memory usage"};
inline constexpr Metric ProcCpuUsage{"sys.host.process.cpu.usage", "进程cpu使用率", "process cpu usage"};
// The last segment is the Linux process state in lower case: r running, d uninterruptible sleep, s
// sleeping, z zombie.
inline constexpr Metric ProcCountStatusR{"sys.host.process.count.status.r", "当前进总程数(R状态)",
                                         "process total count(R)"};
inline constexpr Metric ProcCountStatusD{"sys.host.process.count.status.d", "当前进总程数(D状态)",
                                         "process total count(D)"};
inline constexpr Metric ProcCountStatusS{"sys.host.process.count.status.s", "当前进总程数(S状态)",
                                         "process total count(S)"};
inline constexpr Metric ProcCountStatusZ{"sys.host.process.count.status.z", "当前进总程数(Z状态)",
                                         "process total count(Z)"};
// This name is a prefix of the four status names and of the percent name below, so compare whole
// names when looking for the total.
inline constexpr Metric ProcTotalCount{"sys.host.process.count", "当前进总程数", "process total count"};
inline constexpr Metric ProcCountUsedPercent{"sys.host.process.count.percent", "当前进程数使用率",
                                             "process count used percent"};

// Each metric type with its ordered list of records; the types that have no
// list (net, memory, socket, kernel_log, self_monitor) map to nullopt.
using MetricOverviewMap = std::map<MetricType, std::optional<std::vector<Metric>>>;
// All ten type constants are keys, so a type without a list is found and holds nullopt; test the
// optional before reading it. The map is const: look up with find or at, since operator[] does not
// compile.
const MetricOverviewMap& MetricOverview();

// The collect view: a JSON object keyed by the type texts in ascending byte
// order, each a list of {"Name","NameCHN","Annotation"} objects or null;
// non-ASCII text is written as UTF-8.
std::string MetricOverviewJSON();

}  // namespace agent::define
