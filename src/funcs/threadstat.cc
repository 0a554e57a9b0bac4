/*
 * Reports how many threads the host runs and what share of the PID limit they use.
 * ProcessPercentThread reads both figures and ProcessPercent turns them into gauges; if either
 * reading fails, neither gauge is reported.
 */
#include "funcs/threadstat.h"

#include "define/metrics.h"
#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/process.h"

namespace agent::funcs {

Result<Process> ProcessPercentThread() { return ProcessPercentThread(sys::HostRoots{}); }

Result<Process> ProcessPercentThread(const sys::HostRoots& roots) {
  auto pidMax = sys::PidMax(roots);
  if (!pidMax) return std::unexpected(pidMax.error());
  auto threads = sys::HostThreadCount(roots);
  if (!threads) return std::unexpected(threads.error());
  const double count = static_cast<double>(*threads);
  // Every thread takes an id from the same range as processes, hence the comparison with pid_max:
  // 8192 threads of 32768 give 25.
  return Process{count, count * 100 / *pidMax};
}

std::optional<std::vector<MetricValue>> ProcessPercent() { return ProcessPercent(sys::HostRoots{}); }

std::optional<std::vector<MetricValue>> ProcessPercent(const sys::HostRoots& roots) {
  auto process = ProcessPercentThread(roots);
  if (!process) {
    log::ERROR("[funcs][ProcessPercent] get process percent failed:", process.error());
    return std::nullopt;
  }
  return std::vector<MetricValue>{
      NewMetricValue(define::ProcCountUsedPercent.Name, "gauge", {}, process->UsedPercent),
      NewMetricValue(define::ProcTotalCount.Name, "gauge", {}, process->Count),
  };
}

}  // namespace agent::funcs
