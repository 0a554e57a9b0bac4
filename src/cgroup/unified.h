// The agent's own group on the unified hierarchy (cgroup version 2), used when
// no version-1 hierarchy is mounted: a leaf group below the group the agent
// was started in (under systemd the service's delegated group), with the cpu
// and memory controllers enabled on the way down where they are not yet, and
// the same limits as on version 1 in cpu.max and memory.max.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::cgroup {

// The mount point of the unified hierarchy when it is mounted at
// /sys/fs/cgroup (type cgroup2); an error otherwise.
Result<std::string> ParseUnifiedMount(std::string_view mounts);

// The process's group on the unified hierarchy: the path of the "0::" line of
// /proc/<pid>/cgroup.
Result<std::string> ParseUnifiedGroup(std::string_view procCgroup);

// The limits to set; a controller without a value is neither enabled nor set.
struct UnifiedLimits {
  std::optional<std::string> cpuMax;     // "<quota> <period>" in microseconds
  std::optional<std::string> memoryMax;  // bytes
};

// Creates the leaf group `start`/quorvex3_agent below the hierarchy `root`,
// moves the process `pid` into it, enables the wanted controllers from the
// root down to `start` where they are missing, and writes the limits. Every
// failure is logged with the file and the error and ends only its step.
void StartUnified(const std::string& root, const std::string& start, const std::string& pid,
                  const UnifiedLimits& limits);

}  // namespace agent::cgroup
