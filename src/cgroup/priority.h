// The agent's scheduling priority.
#pragma once

namespace agent::cgroup {

// Sets the nice value of the process `pid`; the outcome is logged.
void SetPriority(int pid, int nice);

}  // namespace agent::cgroup
