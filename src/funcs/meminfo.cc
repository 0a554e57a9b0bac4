#include "funcs/meminfo.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/metrics.h"
#include "define/host_gauges.h"
#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/meminfo.h"

namespace agent::funcs {

namespace {

// `part` as a percentage of `whole`, printed with one decimal and read back
// (so the gauges show what the values carry); 0 when `whole` is 0.
double percentOf(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  if (!std::isfinite(percent)) return percent;
  char buf[32];
  auto printed = std::to_chars(buf, buf + sizeof buf, percent, std::chars_format::fixed, 1);
  if (printed.ec != std::errc()) return percent;
  std::from_chars(buf, printed.ptr, percent);
  return percent;
}

}  // namespace

std::optional<std::vector<MetricValue>> MemMetrics() { return MemMetrics(sys::HostRoots{}); }

std::optional<std::vector<MetricValue>> MemMetrics(const sys::HostRoots& roots) {
  auto mem = sys::MemInfo(roots);
  if (!mem) {
    log::ERROR("[funcs][MemMetrics] get memory info failed:", mem.error());
    return std::nullopt;
  }

  uint64_t free = mem->MemAvailable != 0 ? mem->MemAvailable : mem->MemFree + mem->Buffers + mem->Cached;
  // A file that lacks MemTotal (or is garbage) can state more free memory than
  // total: report none used rather than a wrapped-around figure.
  uint64_t used = mem->MemTotal > free ? mem->MemTotal - free : 0;
  double freePercent = percentOf(free, mem->MemTotal);
  double usedPercent = percentOf(used, mem->MemTotal);
  double swapFreePercent = percentOf(mem->SwapFree, mem->SwapTotal);
  double swapUsedPercent = percentOf(mem->SwapUsed, mem->SwapTotal);

  auto& host = define::Host();
  host.memory_used->WithLabelValues({}).Set(static_cast<double>(used));
  host.memory_free->WithLabelValues({}).Set(static_cast<double>(free));
  host.memory_used_percent->WithLabelValues({}).Set(usedPercent);
  host.memory_free_percent->WithLabelValues({}).Set(freePercent);
  // Registers only on the first call: the gauges appear on the metrics view
  // once they hold a value.
  if (auto registered = host.RegisterMemory(common::metrics::DefaultRegistry()); !registered) {
    log::ERROR("[funcs][MemMetrics] register memory gauges failed:", registered.error());
  }

  return std::vector<MetricValue>{
      NewMetricValue("sys.host.memory.used", "gauge", {}, static_cast<double>(used)),
      NewMetricValue("sys.host.memory.free", "gauge", {}, static_cast<double>(free)),
      NewMetricValue("sys.host.memory.swap.used", "gauge", {}, static_cast<double>(mem->SwapUsed)),
      NewMetricValue("sys.host.memory.swap.free", "gauge", {}, static_cast<double>(mem->SwapFree)),
      NewMetricValue("sys.host.memory.free.percent", "gauge", {}, freePercent),
      NewMetricValue("sys.host.memory.used.percent", "gauge", {}, usedPercent),
      NewMetricValue("sys.host.memory.swap.free.percent", "gauge", {}, swapFreePercent),
      NewMetricValue("sys.host.memory.swap.used.percent", "gauge", {}, swapUsedPercent),
  };
}

}  // namespace agent::funcs
