// The process collectors: the watched processes by name (alive, open files,
// age, CPU, memory) with the per-name history that keeps restarting processes
// from creating a new series for every new process id, the host's process
// counts by state, and the per-process CPU table that two history tasks
// refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/expiring_cache.h"
#include "common/task.h"
#include "define/metric_value.h"
#include "toolkits/sys/host_roots.h"
#include "watched/lists.h"

namespace agent::funcs {

// After more than this many new process ids a name goes to sleep: its values
// carry pid -1.
inline constexpr int kNewThreadThreshold = 5;
// Values keep pid -1 this long after a name last entered the sleep state.
inline constexpr int64_t kSleepTagSeconds = 180;

// The history of one watched name.
struct ProcHistoryWithName {
  using PidCache = common::ExpiringCache<int32_t, bool>;

  std::string Name;
  int32_t Type = 0;
  std::string Tag;  // what the name's next values carry
  // Process ids seen for this name in the past hour; created on first use.
  std::unique_ptr<PidCache> ThreadsMap;
  int64_t sleepTime = 0;  // Unix seconds of the last entry into sleep; 0 if never
  int newThreadNum = 0;   // ids first seen in normal state since creation or recovery
  bool status = true;     // true = normal, false = sleep
  bool newCreate = true;  // until found once in ProcessDataMap
};

// Name → history record; a record expires 8 hours after it was last stored.
// It holds the records themselves: a change to a found record persists.
using ProcessHistories = common::ExpiringCache<std::string, std::shared_ptr<ProcHistoryWithName>>;
ProcessHistories& ProcessDataMap();

// The host's processes as one collection sees them: their ids, and each
// argument list read on first use and kept for the rest of the collection.
class ProcessSnapshot {
 public:
  ProcessSnapshot(sys::HostRoots roots, std::vector<int32_t> pids);

  const sys::HostRoots& Roots() const { return roots_; }
  const std::vector<int32_t>& Pids() const { return pids_; }
  const Result<std::vector<std::string>>& Args(size_t index);

 private:
  sys::HostRoots roots_;
  std::vector<int32_t> pids_;
  std::vector<std::optional<Result<std::vector<std::string>>>> args_;
};

// The record of the entry's name: the stored one (marked not new; put to
// sleep when it has seen too many new ids), or a new one, not yet stored.
std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const quorvex3::MonitorProcess& entry, int64_t now);

// Updates the record for one matching process id: its tag, the count of new
// ids (normal state) or of known ids, `stable` (sleep state).
void setProcRecord(ProcHistoryWithName& record, int32_t pid, int& stable, int64_t now);

// The ids of the processes that match the entry, in the snapshot's order.
// A process that ended meanwhile is skipped; any other read error is returned.
Result<std::vector<int32_t>> getInfoByProcName(const quorvex3::MonitorProcess& entry, ProcessSnapshot& processes);

// Collector: per watched name its alive value, per matching process its open
// files, age, CPU, memory and alive values. Never absent; empty when the
// process list cannot be read.
std::vector<MetricValue> ProcessMetricsSafe();
std::vector<MetricValue> ProcessMetricsSafe(const watched::ProcessList& monitored, const sys::HostRoots& roots,
                                            int64_t now);

// Collector: the user-space processes in state R, D, S and Z. nullopt when
// the process list cannot be read.
std::optional<std::vector<MetricValue>> ProcessStatus();
std::optional<std::vector<MetricValue>> ProcessStatus(const sys::HostRoots& roots);

// The per-process CPU table: pid → the CPU percentage last measured.
Result<double> getProcessStat(int32_t pid);
void addProcessStat(int32_t pid, double percent);

// Percentage of one processor the process used over `window`; 0 on failure.
double GetPIDCPUPercent(int32_t pid, std::chrono::milliseconds window = std::chrono::seconds(1),
                        common::TickClock& clock = common::SteadyClock());

// Resident memory in whole MiB.
Result<int32_t> GetMemUsage(int32_t pid);

// Refreshes the CPU table for the agent and the updater.
void UpdateProcessStat(common::TickClock& clock = common::SteadyClock());

// Refreshes the CPU table for the processes of the watched names, found in
// the output of "ps aux"; one second per process. Then forgets the entries of
// processes that have ended.
void UpdateCommonProcessStat();

// Removes the CPU table's entries of processes no longer listed under <proc>.
void ForgetEndedProcessStats(const sys::HostRoots& roots = {});

// The process ids of the "ps aux" lines that contain `name` (every line for
// an empty name): the second field of lines of at least four fields.
std::vector<int32_t> selectProcessIds(std::string_view psOutput, std::string_view name);

}  // namespace agent::funcs
