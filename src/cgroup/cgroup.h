// The agent's own control groups and its nice value. On cgroup version 1: a
// CPU group with a CFS bandwidth quota and a memory group with a hard limit,
// both named "quorvex3_agent". Where no version-1 hierarchy is mounted and
// /sys/fs/cgroup is the unified hierarchy: one leaf group of that name with the
// same limits (cgroup/unified.h). Version 1 wins where both exist. Everything here runs on the
// start-up task only; a failure is logged and the agent runs on without limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cgroup/priority.h"
#include "common/error.h"
#include "toolkits/sys/host_roots.h"

namespace agent::cgroup {

// The name of the agent's groups.
inline constexpr char kGroupName[] = "quorvex3_agent";

// Process-wide state, written and read on the start-up task only.
extern bool CGroupCpuSwitch;      // the CPU group is wanted
extern bool CGroupMemSwitch;      // the memory group is wanted
extern std::string CGroupDir;     // root of the hierarchy, from the mount table
extern std::string CGroupDirCpu;  // CGroupDir + "/cpu/quorvex3_agent"
extern std::string CGroupDirMem;  // CGroupDir + "/memory/quorvex3_agent"

// Where the operations look and how long they wait before starting. The
// defaults are the real host; tests point them at a temporary tree.
struct Environment {
  // The mount table and the own group are <proc>/self/mounts and
  // <proc>/self/cgroup; the unified hierarchy, once the mount table shows it,
  // is <cgroup>.
  sys::HostRoots roots;
  std::string mountPrefix;  // put before every version-1 mount point read from the mount table
  std::chrono::milliseconds settle = std::chrono::seconds(2);
  std::function<void(int pid, int nice)> setPriority = SetPriority;
};

// Sets the switches from the configuration and the kernel release (uname),
// and stores the release for the disk statistics check. Kernels 2.6 get no
// groups.
void SetCGroupSwitch();
// The same with the release already read (or the uname error).
void SetCGroupSwitchFor(const Result<std::string>& release);

// The hierarchy root of the first cgroup-version-1 mount in the mount table:
// its mount point without the last path element. An error when none is
// mounted ("cgroup is not mount").
Result<std::string> ParseCGroupDir(std::string_view mounts);

// Reads the mount table and sets CGroupDir, CGroupDirCpu and CGroupDirMem.
Result<void> findCGroupsMountPoint(const Environment& env = {});

// Removes the groups a previous run left behind (they can be removed once no
// process is in them); a group that cannot be removed is reused.
void DeleteCGroupsMountPoint(const Environment& env = {});

// Raises the agent's priority, then creates the wanted groups with their
// limits and moves the agent into them (on version 1, or else on the unified
// hierarchy). `memTotal` is MemTotal in kB (0 when
// unknown); hosts with more than 127 GiB get a 1 GiB memory limit.
void StartCGroup(uint64_t memTotal, const Environment& env = {});

// Moves the process `pid` (decimal text) into the wanted groups.
void AddTask(const std::string& pid);

// Creates a group directory with its parents.
Result<void> makeGroupDir(const std::string& dir);

// Writes `text` to a control file, creating it with mode 0644 when missing.
Result<void> writeControlFile(const std::string& path, std::string_view text);

}  // namespace agent::cgroup
