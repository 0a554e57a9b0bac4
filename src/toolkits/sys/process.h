// Reader of the per-process files of /proc: the process list and, per
// process, its argument list, parent, state, start time, resident memory,
// open descriptors, CPU times and threads; and the host's thread count against
// its pid limit. Pure parsers over the files' texts plus thin readers that
// find /proc through HostRoots (tests pass a fixture tree).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "toolkits/sys/host_roots.h"

namespace agent::sys {

// The ids of every process of the host (the numeric entries of <proc>), in
// ascending order.
Result<std::vector<int32_t>> Pids(const HostRoots& roots = {});

// The ids of the threads of process `pid` (the numeric entries of
// <proc>/<pid>/task), in ascending order.
Result<std::vector<int32_t>> Tids(int32_t pid, const HostRoots& roots = {});

// The argument list of a cmdline text: NUL-separated, a final NUL dropped.
// Empty for an empty text (kernel threads, zombies).
std::vector<std::string> ParseCmdline(std::string_view text);
Result<std::vector<std::string>> Cmdline(int32_t pid, const HostRoots& roots = {});

// The fields of /proc/<pid>/stat that the agent uses. Times are in clock
// ticks, memory in pages as the kernel counts them.
struct ProcessStat {
  int32_t Pid = 0;
  std::string Comm;  // the name between the parentheses
  char State = 0;    // 'R', 'S', 'D', 'Z', 'T', 'I', ...
  int32_t Ppid = 0;
  uint64_t Utime = 0;
  uint64_t Stime = 0;
  uint64_t ChildrenUtime = 0;  // of waited-for children
  uint64_t ChildrenStime = 0;
  int64_t NumThreads = 0;
  uint64_t StartTime = 0;   // after boot
  uint64_t Vsize = 0;       // bytes
  uint64_t Rss = 0;         // pages
  uint64_t BlkioTicks = 0;  // block-I/O delay; 0 on kernels that do not report it
  uint64_t GuestTime = 0;   // part of Utime spent running a guest

  bool operator==(const ProcessStat&) const = default;
};

// The stat text of one process. The name may hold spaces and parentheses:
// the fields start after its last ')'. Fails when a field up to rss is
// missing or not a number.
Result<ProcessStat> ParseProcessStat(std::string_view text);
Result<ProcessStat> ReadProcessStat(int32_t pid, const HostRoots& roots = {});

// Kernel clock ticks per second and the page size, from sysconf.
int64_t ClockTicks();
uint64_t PageSize();

// CPU times of a process in seconds.
struct CpuTimes {
  double User = 0;
  double System = 0;
  double ChildrenUser = 0;
  double ChildrenSystem = 0;
  double Iowait = 0;  // waiting for block I/O: not CPU use
  double Guest = 0;   // already counted in User

  // The CPU time the process itself used: user and system.
  double Total() const { return User + System; }
};
CpuTimes ProcessCpuTimes(const ProcessStat& stat);

uint64_t RssBytes(const ProcessStat& stat);

// The boot time in Unix seconds: the "btime" line of the text of /proc/stat.
Result<int64_t> ParseBootTime(std::string_view procStat);
Result<int64_t> BootTime(const HostRoots& roots = {});

// When the process started, in Unix milliseconds.
int64_t StartTimeMillis(const ProcessStat& stat, int64_t bootTime);

// The number of entries of /proc/<pid>/fd whose link can be read (files,
// sockets, pipes). Fails when the directory cannot be opened.
Result<int64_t> OpenDescriptorCount(int32_t pid, const HostRoots& roots = {});

// One thread of a process.
struct ThreadStatus {
  int64_t id = 0;
  std::string name{};   // as the kernel knows it (at most 15 bytes)
  std::string state{};  // as /proc shows it: "S (sleeping)"
};
// Name and state from the text of <proc>/<pid>/task/<tid>/status.
ThreadStatus ParseThreadStatus(int64_t id, std::string_view text);
// The threads of process `pid`, by thread id; a thread that ends while they
// are read is left out.
Result<std::vector<ThreadStatus>> ListThreadStatus(int32_t pid, const HostRoots& roots = {});

// The host's threads: the distinct numeric task entries of every process
// under <proc>, and the pid limit (<proc>/sys/kernel/pid_max). A process that
// ends between the listing of <proc> and the listing of its tasks fails the
// count; the failing directory is logged.
Result<int64_t> HostThreadCount(const HostRoots& roots = {});
Result<double> PidMax(const HostRoots& roots = {});

// Whether a read error says that the process has ended (its /proc directory
// is gone).
bool IsProcessGone(const Error& error);

}  // namespace agent::sys
