#include "funcs/cpustat.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "define/host_gauges.h"
#include "define/metrics.h"
#include "funcs/common.h"
#include "funcs/cpuhistory.h"
#include "talvern/log/log.h"

namespace agent::funcs {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Counter = uint64_t sys::CpuUsage::*;

// The CPU's entries in slot 0 (a) and slot 1 (b); the caller holds psLock.
struct Window {
  const sys::CpuUsage* a = nullptr;
  const sys::CpuUsage* b = nullptr;

  uint64_t delta(Counter c) const { return a->*c - b->*c; }
};

std::optional<Window> findWindow(std::string_view cpu) {
  const auto& [newest, older] = procStatHistory;
  if (!newest || !older) return std::nullopt;
  auto a = newest->Cpus.find(cpu);
  auto b = older->Cpus.find(cpu);
  if (a == newest->Cpus.end() || b == older->Cpus.end()) return std::nullopt;
  return Window{&a->second, &b->second};
}

// 100 × the counter's difference over the Total's difference.
double share(std::string_view cpu, Counter counter) {
  std::shared_lock lock(psLock);
  auto w = findWindow(cpu);
  if (!w) return kNaN;
  return 100 * static_cast<double>(w->delta(counter)) / static_cast<double>(w->delta(&sys::CpuUsage::Total));
}

struct CpuGauge {
  define::Metric metric;
  std::shared_ptr<define::GaugeVec> gauge;
  double (*percent)(std::string_view);
};

}  // namespace

double cpuUsage(std::string_view cpu) {
  std::shared_lock lock(psLock);
  auto w = findWindow(cpu);
  if (!w) return kNaN;
  double total = static_cast<double>(w->delta(&sys::CpuUsage::Total));
  double idle = static_cast<double>(w->delta(&sys::CpuUsage::Idle));
  return 100 * (total - idle) / total;
}

double cpuIdleUsage(std::string_view cpu) { return share(cpu, &sys::CpuUsage::Idle); }

double cpuIowait(std::string_view cpu) {
  std::shared_lock lock(psLock);
  auto w = findWindow(cpu);
  if (!w) return kNaN;
  if (w->a->Iowait < w->b->Iowait) {
    log::WARN("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
    return 0;
  }
  return 100 * static_cast<double>(w->delta(&sys::CpuUsage::Iowait)) /
         static_cast<double>(w->delta(&sys::CpuUsage::Total));
}

double cpuIrq(std::string_view cpu) { return share(cpu, &sys::CpuUsage::Irq); }
double cpuSoftIrq(std::string_view cpu) { return share(cpu, &sys::CpuUsage::SoftIrq); }
double cpuUser(std::string_view cpu) { return share(cpu, &sys::CpuUsage::User); }
double cpuNice(std::string_view cpu) { return share(cpu, &sys::CpuUsage::Nice); }
double cpuSystem(std::string_view cpu) { return share(cpu, &sys::CpuUsage::System); }
double cpuSteal(std::string_view cpu) { return share(cpu, &sys::CpuUsage::Steal); }
double cpuGuest(std::string_view cpu) { return share(cpu, &sys::CpuUsage::Guest); }

std::optional<std::vector<MetricValue>> CpuMetrics() {
  std::vector<MetricValue> values;
  if (!CpuPrepared()) return values;

  // The keys are copied under the lock and the percentages taken one by one
  // afterwards, so an update may run between them. Only CPUs with a sample in
  // both slots are listed; one that just came online waits for its second.
  std::vector<std::pair<std::string, uint64_t>> cpus;  // key, slot 0's Total
  {
    std::shared_lock lock(psLock);
    for (const auto& [cpu, usage] : procStatHistory[0]->Cpus) {
      if (findWindow(cpu)) cpus.emplace_back(cpu, usage.Total);
    }
  }

  const auto& host = define::Host();
  // Computed in this order; sent in the order of the catalogue (usage, iowait, irq, ...).
  const std::array<CpuGauge, 10> shares = {{
      {define::CpuUsage, host.cpu_usage, cpuUsage},
      {define::CpuIdle, host.cpu_idle, cpuIdleUsage},
      {define::CpuIoWait, host.cpu_iowait, cpuIowait},
      {define::CpuIrq, host.cpu_irq, cpuIrq},
      {define::CpuSoftIrq, host.cpu_softirq, cpuSoftIrq},
      {define::CpuUser, host.cpu_user, cpuUser},
      {define::CpuNice, host.cpu_nice, cpuNice},
      {define::CpuSystem, host.cpu_system, cpuSystem},
      {define::CpuSteal, host.cpu_steal, cpuSteal},
      {define::CpuGuest, host.cpu_guest, cpuGuest},
  }};
  constexpr std::array<size_t, 10> kSendOrder = {0, 2, 3, 4, 1, 5, 6, 7, 8, 9};
  constexpr size_t kSoftIrq = 4;
  constexpr std::array<double, 4> kThresholds = {50, 70, 85, 90};
  std::array<double, 4> higher = {0, 0, 0, 0};

  values.reserve(cpus.size() * shares.size() + higher.size());
  for (const auto& [cpu, total] : cpus) {
    std::array<double, 10> percent{};
    bool nan = false;
    for (size_t i = 0; i < shares.size(); ++i) {
      percent[i] = shares[i].percent(cpu);
      nan = nan || std::isnan(percent[i]);
    }
    if (nan) {
      log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: {}, total: {} \n", cpu, total);
      continue;
    }
    if (cpu != "cpu") {
      for (size_t t = 0; t < kThresholds.size(); ++t) {
        if (percent[kSoftIrq] >= kThresholds[t]) higher[t] += 1;
      }
    }
    const std::string tag = "cpu=" + cpu;
    for (size_t i : kSendOrder) {
      shares[i].gauge->WithLabelValues({cpu}).Set(percent[i]);
      values.push_back(NewMetricValue(shares[i].metric.Name, "gauge", {tag}, percent[i]));
    }
  }

  const std::array<define::Metric, 4> counts = {define::CpuSoftIrqHigher50, define::CpuSoftIrqHigher70,
                                               define::CpuSoftIrqHigher85, define::CpuSoftIrqHigher90};
  for (size_t t = 0; t < counts.size(); ++t) values.push_back(NewMetricValue(counts[t].Name, "gauge", {}, higher[t]));
  return values;
}

}  // namespace agent::funcs
