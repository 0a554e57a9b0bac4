// The agent's scheduling priority.
#pragma once

namespace agent::cgroup {

// The nice value the agent runs at: a little ahead of ordinary processes.
inline constexpr int kAgentNice = -5;

// Sets the nice value of every thread of the process `pid`; the outcome is
// logged. A new thread takes the nice value of the thread that starts it, so
// a call before the first thread starts covers the threads to come as well.
void SetPriority(int pid, int nice);

}  // namespace agent::cgroup
