// Reader of /proc/stat: the cumulative tick counters of every CPU line and a
// few scheduler counters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "toolkits/sys/host_roots.h"

namespace agent::sys {

// The counters of one "cpu..." line, in the kernel's clock ticks.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  uint64_t Total = 0;  // every column that parsed, the ones after Guest included

  bool operator==(const CpuUsage&) const = default;
};

// One reading of /proc/stat.
struct ProcStat {
  // "cpu" (all CPUs), "cpu0", "cpu1", ... → that line's counters.
  std::map<std::string, CpuUsage, std::less<>> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;

  bool operator==(const ProcStat&) const = default;
};

// The snapshot of a /proc/stat text. Never fails: a CPU column that is not an
// unsigned number is logged and left out (of its field and of Total); a
// scheduler counter that is not one reads 0; unknown lines are ignored.
ProcStat ParseProcStat(std::string_view text);

// ParseProcStat of <proc>/stat, read in one go; a read failure is logged and
// returned.
Result<ProcStat> CurrentProcStat(const HostRoots& roots = {});

}  // namespace agent::sys
