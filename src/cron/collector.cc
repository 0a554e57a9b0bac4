#include "cron/collector.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "cache/cache.h"
#include "common/random.h"
#include "common/task.h"
#include "config/config.h"
#include "define/counters.h"
#include "funcs/agentstat.h"
#include "funcs/cpuhistory.h"
#include "funcs/cpustat.h"
#include "funcs/dfstat.h"
#include "funcs/ifstat.h"
#include "funcs/iostat.h"
#include "funcs/klog.h"
#include "funcs/loadavg.h"
#include "funcs/meminfo.h"
#include "funcs/openfile.h"
#include "funcs/portstat.h"
#include "funcs/procstat.h"
#include "funcs/sockstat.h"
#include "funcs/threadstat.h"
#include "funcs/top.h"
#include "talvern/log/log.h"

namespace agent::cron {

std::vector<FuncsAndInterval> Mappers;

namespace {

using std::chrono::system_clock;

constexpr int64_t kDefaultPeriod = 60;

int64_t PeriodOrDefault(int64_t seconds) { return seconds > 0 ? seconds : kDefaultPeriod; }

int64_t UnixNanos(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t UnixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The period that `field` selects in the current configuration; one that is
// not positive is replaced there by `fallback` first, so the configuration
// view shows what the loop uses.
template <typename Field>
int64_t PeriodResettingConfig(Field field, int64_t fallback) {
  const int64_t period = field(*config::Config());
  if (period > 0) return period;
  config::UpdateConfig([&](config::GlobalConfig& record) { field(record) = fallback; });
  return fallback;
}

// The next whole second of the scheduler's clock. The groups and the counter
// refreshes all start on one and their periods are whole seconds, so that
// whatever is due in the same second is due at the same instant: one wake-up,
// one pass.
common::Scheduler::Clock::time_point NextWholeSecond(const common::Scheduler& scheduler) {
  return std::chrono::ceil<std::chrono::seconds>(scheduler.Now());
}

// The collector itself among its overloads (the others take a host, a
// command runner or a list, for tests).
template <typename R>
std::function<CollectorResult()> Nullary(R (*collector)()) {
  return collector;
}

using Stamped = std::vector<std::unique_ptr<MetricValue>>;

// Calls the group's functions in order and stamps their values with the
// tick; counts them and the run's latency.
Stamped runGroup(int64_t sec, const std::vector<CollectorFunc>& fns, system_clock::time_point tick) {
  std::vector<MetricValue> values;
  for (const CollectorFunc& fn : fns) {
    CollectorResult items = fn.call();
    if (!items) {
      log::ERRORF("[cron][collect] items is nil, func name: {}\n", GetFunctionName(fn));
    } else if (items->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: {}\n", GetFunctionName(fn));
    } else if (values.empty()) {
      values = std::move(*items);
    } else {
      std::move(items->begin(), items->end(), std::back_inserter(values));
    }
  }
  define::BuiltInProcesNum += static_cast<int64_t>(values.size());
  updateBuildInLatency(UnixNanos(tick));
  if (values.empty()) return {};

  const std::string endpoint = config::Config()->ip;
  const int64_t timestamp = UnixSeconds(tick);
  Stamped stamped;
  stamped.reserve(values.size());
  for (MetricValue& value : values) {
    value.set_endpoint(endpoint);
    value.set_timestamp(timestamp);
    value.set_frequency(sec);
    stamped.push_back(std::make_unique<MetricValue>(std::move(value)));
  }
  return stamped;
}

// Puts `values` on the process-wide receive queue, in order.
void putOnQueue(Stamped values) {
  cache::ReceiveDataCache().PutAll(std::move(values));
  define::LastUploadTime.store(UnixSeconds(system_clock::now()));
}

}  // namespace

void BuildMappers() {
  const auto cfg = config::Config();
  const int64_t transfer = PeriodOrDefault(cfg->transfer.interval);
  // Each group: its collectors in order, with their qualified names, and its period.
  Mappers = {
      {{{"agent/funcs.PortMetrics", Nullary(funcs::PortMetrics)},
        {"agent/funcs.ProcessMetricsSafe", Nullary(funcs::ProcessMetricsSafe)},
        {"agent/funcs.ProcessStatus", Nullary(funcs::ProcessStatus)}},
       transfer},
      {{{"agent/funcs.IOStatsMetrics", Nullary(funcs::IOStatsMetrics)}}, PeriodOrDefault(cfg->interval.diskio), false},
      {{{"agent/funcs.Top", Nullary(funcs::Top)},
        {"agent/funcs.SocketStatSummaryMetrics", Nullary(funcs::SocketStatSummaryMetrics)}},
       transfer},
      {{{"agent/funcs.LoadAvgMetrics", Nullary(funcs::LoadAvgMetrics)}}, PeriodOrDefault(cfg->interval.load), false},
      {{{"agent/funcs.MemMetrics", Nullary(funcs::MemMetrics)}}, PeriodOrDefault(cfg->interval.mem), false},
      {{{"agent/funcs.CpuMetrics", Nullary(funcs::CpuMetrics)}}, PeriodOrDefault(cfg->interval.cpu), false},
      {{{"agent/funcs.NetMetrics", Nullary(funcs::NetMetrics)}}, PeriodOrDefault(cfg->interval.net), false},
      {{{"agent/funcs.DfMetrics", Nullary(funcs::DfMetrics)}}, transfer},
      {{{"agent/funcs.AgentMetrics", Nullary(funcs::AgentMetrics)}}, PeriodOrDefault(cfg->interval.agent)},
      {{{"agent/funcs.ProcessPercent", Nullary(funcs::ProcessPercent)}}, transfer},
      {{{"agent/funcs.AgentAddrResolution", Nullary(funcs::AgentAddrResolution)}}, transfer},
      {{{"agent/funcs.AgentRetry", Nullary(funcs::AgentRetry)}}, transfer, false},
      {{{"agent/funcs.FilledDataMetrics", Nullary(funcs::FilledDataMetrics)}}, transfer},
      {{{"agent/funcs.KernelLog", Nullary(funcs::KernelLog)}}, transfer, false},
      {{{"agent/funcs.OpenFileNum", Nullary(funcs::OpenFileNum)}}, transfer, false},
  };
}

void Collect(common::Scheduler& scheduler) {
  scheduler.GetClock().SleepFor(std::chrono::seconds(1));
  if (!config::Config()->transfer.enabled) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  // The values of the groups that ran in one pass of the scheduler, put on
  // the queue together at its end: the consumer wakes once a pass, not once
  // a group. Only the scheduler's thread touches it.
  auto pending = std::make_shared<Stamped>();
  // One start for all, on the grid of the counter refreshes: groups whose
  // offsets and periods meet are due at the same moment, and every group is
  // due together with the refresh of the counters it reads.
  const auto start = NextWholeSecond(scheduler);
  for (size_t i = 0; i < Mappers.size(); ++i) {
    const FuncsAndInterval& group = Mappers[i];
    if (group.mayBlock) {
      common::StartTask(fmt::format("collect_{}", i + 1), [group] { collect(group.Interval, group.Fs); });
      continue;
    }
    // Spread the groups over their period, as the group loop does.
    const std::chrono::seconds period(group.Interval);
    const auto first = start + std::chrono::seconds(common::RandInt(group.Interval)) + period;
    scheduler.Every(first, period, [&scheduler, pending, sec = group.Interval, fns = group.Fs] {
      Stamped values = runGroup(sec, fns, system_clock::now());
      if (values.empty()) return;
      if (pending->empty()) scheduler.AfterPass([pending] { putOnQueue(std::exchange(*pending, {})); });
      std::move(values.begin(), values.end(), std::back_inserter(*pending));
    });
  }
}

void collect(int64_t sec, const std::vector<CollectorFunc>& fns, common::TickClock& clock) {
  // Spread the groups over their period.
  common::SleepSeconds(common::RandInt(sec), clock);
  common::Ticker ticker{std::chrono::seconds(sec), clock};
  for (;;) {
    ticker.Wait();
    collectOnce(sec, fns, system_clock::now());
  }
}

void collectOnce(int64_t sec, const std::vector<CollectorFunc>& fns, system_clock::time_point tick) {
  Stamped values = runGroup(sec, fns, tick);
  if (!values.empty()) putOnQueue(std::move(values));
}

void updateBuildInLatency(int64_t startUnixNanos) {
  const int64_t latency = (UnixNanos(system_clock::now()) - startUnixNanos) / 1000000;
  define::BuiltInCurrentLatency.store(latency);
  if (define::BuiltInMaxLatency.load() < latency) define::BuiltInMaxLatency.store(latency);
}

std::string_view GetFunctionName(const CollectorFunc& fn) { return fn.name; }

void ScheduleCounterRefresh(common::Scheduler& scheduler, const sys::HostRoots& roots) {
  using std::chrono::seconds;
  // When the interfaces are refreshed next; only the scheduler's thread touches it.
  auto netDue = std::make_shared<common::Scheduler::Clock::time_point>();
  const auto refresh = [&scheduler, roots, netDue] {
    // Failures are logged by the refreshers; the histories stay as they were.
    // Each sample is stamped with the time it is read: a late pass gives a
    // longer window, not a larger rate.
    (void)funcs::UpdateCpuStat(roots);
    (void)funcs::UpdateDiskStats(roots, scheduler.Now());
    const auto now = scheduler.Now();
    if (now < *netDue) return;
    (void)funcs::UpdateIfStats(roots, now);
    const int64_t period = PeriodResettingConfig([](auto& c) -> auto& { return c.interval.net; }, 60);
    // From the second this pass was due at, which keeps it on the grid.
    *netDue = std::chrono::floor<seconds>(now) + seconds(period);
  };
  scheduler.Every(NextWholeSecond(scheduler), seconds(1), refresh, common::Scheduler::Turn::kFirst);
}

void InitDataHistory(common::Scheduler& scheduler) {
  ScheduleCounterRefresh(scheduler);
  // It samples two processes' CPU over a second each and runs pgrep: a task
  // of its own, as the scheduler's thread takes only work that never waits.
  common::StartTask("history_process", [] {
    for (;;) {
      funcs::UpdateProcessStat();
      common::SleepSeconds(PeriodResettingConfig([](auto& c) -> auto& { return c.interval.agent; }, 10));
    }
  });
  common::StartTask("history_common", [] {
    for (;;) {
      funcs::UpdateCommonProcessStat();
      const int64_t interval = PeriodResettingConfig([](auto& c) -> auto& { return c.transfer.interval; }, 60);
      // Half the transfer period, but never a busy loop.
      common::SleepSeconds(std::max<int64_t>(interval / 2, 1));
    }
  });
  common::StartTask("klog_reader", [logDir = config::Config()->log.logdir] { funcs::CollectKernelLog(logDir); });
}

}  // namespace agent::cron
