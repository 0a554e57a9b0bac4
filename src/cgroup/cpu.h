// The CPU control group.
#pragma once

#include <string>

namespace agent::cgroup {

// Creates the group `dir` and sets its CFS period, then its quota (both in
// microseconds, decimal text).
void LimitCpu(const std::string& dir, const std::string& period, const std::string& quota);

}  // namespace agent::cgroup
