/*
 * Fills the load gauges and the returned metric values from a single reading, so both show the
 * same figures. A failed read is logged and returns before either is touched, which leaves the
 * gauges at what they held before.
 */
#include "funcs/loadavg.h"

#include "define/host_gauges.h"
#include "define/metrics.h"
#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/loadavg.h"

namespace agent::funcs {

std::optional<std::vector<MetricValue>> LoadAvgMetrics() { return LoadAvgMetrics(sys::HostRoots{}); }

std::optional<std::vector<MetricValue>> LoadAvgMetrics(const sys::HostRoots& roots) {
  auto load = sys::LoadAvg(roots);
  if (!load) {
    log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", load.error());
    return std::nullopt;
  }

  // Reached only with a successful reading, so the three gauges are set together.
  auto& host = define::Host();
  host.loadavg1min->WithLabelValues({}).Set(load->Avg1min);
  host.loadavg5min->WithLabelValues({}).Set(load->Avg5min);
  host.loadavg15min->WithLabelValues({}).Set(load->Avg15min);

  return std::vector<MetricValue>{
      NewMetricValue(define::LoadAvg1Min.Name, "gauge", {}, load->Avg1min),
      NewMetricValue(define::LoadAvg5Min.Name, "gauge", {}, load->Avg5min),
      NewMetricValue(define::LoadAvg15Min.Name, "gauge", {}, load->Avg15min),
  };
}

}  // namespace agent::funcs
