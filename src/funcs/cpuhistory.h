// The two latest /proc/stat snapshots, refreshed every second in the
// collector pass; the CPU collector computes its percentages from them.
#pragma once

#include <array>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/error.h"
#include "toolkits/sys/proc_stat.h"

namespace agent::funcs {

// Slot 0 the newest snapshot, slot 1 the one before; empty until filled.
using ProcStatHistory = std::array<std::optional<sys::ProcStat>, 2>;

// Guarded by psLock.
extern ProcStatHistory procStatHistory;
extern std::shared_mutex psLock;

// Reads /proc/stat and shifts the new snapshot into the history. On a read
// error the history is left as it was.
Result<void> UpdateCpuStat(const sys::HostRoots& roots = {});

// The shift itself, for a snapshot already read. Once both slots are filled,
// a CPU whose Total did not move since slot 0 keeps its last two distinct
// samples, so that its percentages repeat the previous window instead of
// dividing by zero.
void updateCpuStat(sys::ProcStat stat);

// A copy of both slots, newest first, taken under the lock.
ProcStatHistory GetProcStats();

// The JSON view of the history: an array of the two slots, newest first, an
// empty slot as null.
std::string ProcStatsJson(const ProcStatHistory& history);

// Whether two snapshots have been taken.
bool CpuPrepared();

}  // namespace agent::funcs
