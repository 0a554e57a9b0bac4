// The memory control group.
#pragma once

#include <string>

namespace agent::cgroup {

// Creates the group `dir` and sets its hard limit (bytes, decimal text).
void LimitMem(const std::string& dir, const std::string& limit);

}  // namespace agent::cgroup
