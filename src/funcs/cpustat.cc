#include "funcs/cpustat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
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

// A CPU's entries in slot 0 (a) and slot 1 (b); the caller holds psLock.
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
template <Counter counter>
double part(const Window& w) {
  return 100 * static_cast<double>(w.delta(counter)) / static_cast<double>(w.delta(&sys::CpuUsage::Total));
}

double usage(const Window& w) {
  double total = static_cast<double>(w.delta(&sys::CpuUsage::Total));
  double idle = static_cast<double>(w.delta(&sys::CpuUsage::Idle));
  return 100 * (total - idle) / total;
}

double iowait(const Window& w) {
  if (w.a->Iowait < w.b->Iowait) {
    log::WARN("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than procStatHistory[1].Cpu.Iowait");
    return 0;
  }
  return part<&sys::CpuUsage::Iowait>(w);
}

using ShareFunc = double (*)(const Window&);

// The share of one CPU, under the history's read lock.
double ofCpu(std::string_view cpu, ShareFunc share) {
  std::shared_lock lock(psLock);
  auto w = findWindow(cpu);
  return w ? share(*w) : kNaN;
}

// The ten shares, in the order they are computed in.
constexpr std::array<ShareFunc, 10> kShares = {
    usage,
    part<&sys::CpuUsage::Idle>,
    iowait,
    part<&sys::CpuUsage::Irq>,
    part<&sys::CpuUsage::SoftIrq>,
    part<&sys::CpuUsage::User>,
    part<&sys::CpuUsage::Nice>,
    part<&sys::CpuUsage::System>,
    part<&sys::CpuUsage::Steal>,
    part<&sys::CpuUsage::Guest>,
};
using Shares = std::array<double, kShares.size()>;

// One CPU's shares, taken in one walk of the history.
struct CpuShares {
  std::string cpu;
  uint64_t total = 0;  // slot 0's Total
  Shares percent{};
};

// The shares of every CPU with a sample in both slots, in key order; a CPU
// that just came online waits for its second. nullopt before the second
// snapshot.
std::optional<std::vector<CpuShares>> allShares() {
  std::vector<CpuShares> out;
  std::shared_lock lock(psLock);
  const auto& [newest, older] = procStatHistory;
  if (!newest || !older) return std::nullopt;
  out.reserve(newest->Cpus.size());
  // Both maps are sorted by key: one walk pairs them.
  auto b = older->Cpus.begin();
  for (const auto& [cpu, a] : newest->Cpus) {
    while (b != older->Cpus.end() && b->first < cpu) ++b;
    if (b == older->Cpus.end()) break;
    if (b->first != cpu) continue;
    CpuShares& shares = out.emplace_back(CpuShares{cpu, a.Total, {}});
    const Window w{&a, &b->second};
    for (size_t i = 0; i < kShares.size(); ++i) shares.percent[i] = kShares[i](w);
  }
  return out;
}

// The gauge cells of each CPU, in the order of kShares, looked up once per
// CPU: the CPU series are never removed, so the cells stay valid.
class CpuCells {
 public:
  using Cells = std::array<common::metrics::GaugeValue*, 10>;

  const Cells& Of(const std::string& cpu) {
    auto [it, added] = cells_.try_emplace(cpu);
    if (added) {
      const auto& host = define::Host();
      const std::array<define::GaugeVec*, 10> gauges = {
          host.cpu_usage.get(),   host.cpu_idle.get(), host.cpu_iowait.get(), host.cpu_irq.get(),
          host.cpu_softirq.get(), host.cpu_user.get(), host.cpu_nice.get(),   host.cpu_system.get(),
          host.cpu_steal.get(),   host.cpu_guest.get()};
      for (size_t i = 0; i < gauges.size(); ++i) it->second[i] = &gauges[i]->WithLabelValues({std::string_view(cpu)});
    }
    return it->second;
  }

 private:
  std::map<std::string, Cells, std::less<>> cells_;
};

}  // namespace

double cpuUsage(std::string_view cpu) { return ofCpu(cpu, usage); }
double cpuIdleUsage(std::string_view cpu) { return ofCpu(cpu, part<&sys::CpuUsage::Idle>); }
double cpuIowait(std::string_view cpu) { return ofCpu(cpu, iowait); }
double cpuIrq(std::string_view cpu) { return ofCpu(cpu, part<&sys::CpuUsage::Irq>); }
double cpuSoftIrq(std::string_view cpu) { return ofCpu(cpu, part<&sys::CpuUsage::SoftIrq>); }
double cpuUser(std::string_view cpu) { return ofCpu(cpu, part<&sys::CpuUsage::User>); }
double cpuNice(std::string_view cpu) { return ofCpu(cpu, part<&sys::CpuUsage::Nice>); }
double cpuSystem(std::string_view cpu) { return ofCpu(cpu, part<&sys::CpuUsage::System>); }
double cpuSteal(std::string_view cpu) { return ofCpu(cpu, part<&sys::CpuUsage::Steal>); }
double cpuGuest(std::string_view cpu) { return ofCpu(cpu, part<&sys::CpuUsage::Guest>); }

std::optional<std::vector<MetricValue>> CpuMetrics() {
  std::vector<MetricValue> values;
  const std::optional<std::vector<CpuShares>> cpus = allShares();
  if (!cpus) return values;

  // In the order of kShares; sent in the order of the catalogue (usage, iowait, irq, ...).
  const std::array<define::Metric, 10> metrics = {
      define::CpuUsage, define::CpuIdle, define::CpuIoWait, define::CpuIrq,   define::CpuSoftIrq,
      define::CpuUser,  define::CpuNice, define::CpuSystem, define::CpuSteal, define::CpuGuest,
  };
  constexpr std::array<size_t, 10> kSendOrder = {0, 2, 3, 4, 1, 5, 6, 7, 8, 9};
  constexpr size_t kSoftIrq = 4;
  constexpr std::array<double, 4> kThresholds = {50, 70, 85, 90};
  std::array<double, 4> higher = {0, 0, 0, 0};

  static std::mutex cellsMu;
  static auto& cells = *new CpuCells;  // never freed: used until exit
  std::lock_guard cellsLock(cellsMu);

  values.reserve(cpus->size() * metrics.size() + higher.size());
  for (const auto& [cpu, total, percent] : *cpus) {
    if (std::any_of(percent.begin(), percent.end(), [](double p) { return std::isnan(p); })) {
      log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: {}, total: {} \n", cpu, total);
      continue;
    }
    if (cpu != "cpu") {
      for (size_t t = 0; t < kThresholds.size(); ++t) {
        if (percent[kSoftIrq] >= kThresholds[t]) higher[t] += 1;
      }
    }
    const std::string tag = "cpu=" + cpu;
    const CpuCells::Cells& cpuCells = cells.Of(cpu);
    for (size_t i : kSendOrder) {
      cpuCells[i]->Set(percent[i]);
      values.push_back(NewMetricValue(metrics[i].Name, "gauge", {tag}, percent[i]));
    }
  }

  const std::array<define::Metric, 4> counts = {define::CpuSoftIrqHigher50, define::CpuSoftIrqHigher70,
                                                define::CpuSoftIrqHigher85, define::CpuSoftIrqHigher90};
  for (size_t t = 0; t < counts.size(); ++t) values.push_back(NewMetricValue(counts[t].Name, "gauge", {}, higher[t]));
  return values;
}

}  // namespace agent::funcs
