// The collection scheduler: fifteen collector groups, each a list of collector
// functions run on its own period, whose values are stamped and put on the
// receive queue; and the history refreshes that keep the counter histories
// fresh, on the groups' grid of whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/scheduler.h"
#include "define/metric_value.h"
#include "toolkits/sys/host_roots.h"

namespace agent::cron {

// What a collector returns: its values, or nullopt when it failed. The values
// leave Endpoint, Timestamp and Frequency for the scheduler.
using CollectorResult = std::optional<std::vector<MetricValue>>;

struct CollectorFunc {
  std::string name;  // qualified, as log lines show it: "agent/funcs.CpuMetrics"
  std::function<CollectorResult()> call;
};

// A collector group.
struct FuncsAndInterval {
  std::vector<CollectorFunc> Fs;
  int64_t Interval = 0;  // seconds
  // Runs commands or waits on a mount or the network: the group gets a task
  // of its own. The others share the scheduler's thread.
  bool mayBlock = true;
};

// The fifteen groups, built once at start-up.
extern std::vector<FuncsAndInterval> Mappers;

// Builds Mappers from the current configuration; a period that is not positive is 60 seconds.
void BuildMappers();

// Waits one second on the scheduler's clock, then schedules every group of Mappers, unless
// transfer.enabled is false: each runs first after the next whole second of
// the scheduler's clock, a random whole offset below its period and one
// period, then once per period. Groups that may block get a task each (on the
// steady clock: such a task runs for the life of the process); the
// others run on `scheduler`, and the values of those that run in one pass of
// it go on the receive queue together, in group order, at the end of the pass.
void Collect(common::Scheduler& scheduler = common::Periodic());

// The loop of a group with a task of its own: a random start offset below
// `sec`, then one run per tick, both on `clock`.
[[noreturn]] void collect(int64_t sec, const std::vector<CollectorFunc>& fns,
                          common::TickClock& clock = common::SteadyClock());

// One run of a group at tick time `tick`: calls the functions in order, stamps
// their values and puts them on the process-wide receive queue.
void collectOnce(int64_t sec, const std::vector<CollectorFunc>& fns, std::chrono::system_clock::time_point tick);

void updateBuildInLatency(int64_t startUnixNanos);

std::string_view GetFunctionName(const CollectorFunc& fn);

// The refreshes of the counter histories that the groups compute rates from,
// on `scheduler`: from the next whole second of its clock, every second the
// CPU and disk counters, and every interval.net seconds (read at each refresh)
// the interfaces. They run first in the pass of the groups due at the same
// time, so that a group reads the samples of its own tick; each sample is
// stamped with the scheduler's clock.
void ScheduleCounterRefresh(common::Scheduler& scheduler, const sys::HostRoots& roots = {});

// The history loops: ScheduleCounterRefresh on `scheduler`; on tasks of their
// own, the process statistics refresh (interval.agent), the monitored-process
// refresh ("ps aux", half of transfer.interval) and the kernel-log reader.
void InitDataHistory(common::Scheduler& scheduler = common::Periodic());

}  // namespace agent::cron
