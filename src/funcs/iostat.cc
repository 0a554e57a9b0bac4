#include "funcs/iostat.h"

#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "config/config.h"
#include "define/host_gauges.h"
#include "define/metrics.h"
#include "funcs/common.h"
#include "funcs/dfstat.h"
#include "talvern/log/log.h"

namespace agent::funcs {

DiskStatsHistory diskStatsMap(ShortGap::kKeepPair);

namespace {

constexpr std::string_view kGauge = "gauge";
constexpr uint64_t kSectorBytes = 512;

// A counter that went down gives 0: a reset or a wrap says nothing about the
// traffic in between, and a wrapped difference would be reported as exabytes
// per second.
template <uint64_t sys::DiskStats::*Counter>
uint64_t Delta(const DiskStatsPair& p) {
  return CounterDelta<Wrap::kZero>((*p[0]).*Counter, (*p[1]).*Counter);
}

}  // namespace

uint64_t IOReadSectors(const DiskStatsPair& p) { return Delta<&sys::DiskStats::ReadSectors>(p); }
uint64_t IOWriteSectors(const DiskStatsPair& p) { return Delta<&sys::DiskStats::WriteSectors>(p); }
uint64_t IOMsecTotal(const DiskStatsPair& p) { return Delta<&sys::DiskStats::MsecTotal>(p); }
uint64_t IOReadRequests(const DiskStatsPair& p) { return Delta<&sys::DiskStats::ReadRequests>(p); }
uint64_t IOWriteRequests(const DiskStatsPair& p) { return Delta<&sys::DiskStats::WriteRequests>(p); }
uint64_t IOReadMerged(const DiskStatsPair& p) { return Delta<&sys::DiskStats::ReadMerged>(p); }
uint64_t IOWriteMerged(const DiskStatsPair& p) { return Delta<&sys::DiskStats::WriteMerged>(p); }

uint64_t IOAwait(const DiskStatsPair& p) {
  uint64_t requests = IOReadRequests(p) + IOWriteRequests(p);
  if (requests == 0) return 0;
  uint64_t msec = Delta<&sys::DiskStats::MsecRead>(p) + Delta<&sys::DiskStats::MsecWrite>(p);
  return msec / requests;
}

uint64_t TS(const DiskStatsPair& p) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p[0]->Taken - p[1]->Taken).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void updateDiskStats(std::vector<sys::DiskStats> samples) { diskStatsMap.Shift(std::move(samples)); }

Result<void> UpdateDiskStats(const sys::HostRoots& roots, std::chrono::steady_clock::time_point taken) {
  auto samples = sys::ListDiskStats(roots, taken);
  if (!samples) {
    log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", samples.error());
    return std::unexpected(samples.error());
  }
  updateDiskStats(std::move(*samples));
  return {};
}

DiskStatsTable GetDiskStats() { return diskStatsMap.Copy(); }

namespace {

// What the collector keeps per device between passes: the verdict of the
// device lists, and the device's gauge cells once set. Only IOStatsMetrics
// sets and removes the disk_io_* series, so a cell stays valid until the
// collector itself removes its series.
struct DeviceState {
  bool listed = false;
  std::array<common::metrics::GaugeValue*, 5> cells{};  // null until first set
  uint64_t seen = 0;                                    // the pass that last found the device in the table
};

struct CollectorState {
  std::mutex mu;
  config::BlackWhiteList lists;  // what the verdicts were taken under
  std::unordered_map<std::string, DeviceState> devices;
  uint64_t passes = 0;
};

CollectorState& collectorState() {
  static auto& state = *new CollectorState;  // never freed: used until exit
  return state;
}

bool listed(std::string_view device, const config::BlackWhiteList& lists) {
  return CheckRegexpList(device, lists.whitelist, true) && CheckRegexpList(device, lists.blacklist, false);
}

bool hasSeries(const DeviceState& device) { return device.cells[0] != nullptr; }

}  // namespace

std::optional<std::vector<MetricValue>> IOStatsMetrics() {
  const auto cfg = config::Config();
  const auto& lists = cfg->collector.diskstats.deviceName;
  auto& host = define::Host();
  const std::array<define::GaugeVec*, 5> gauges = {host.disk_io_read_requests.get(), host.disk_io_write_requests.get(),
                                                   host.disk_io_util.get(), host.disk_io_read_bytes.get(),
                                                   host.disk_io_Write_bytes.get()};

  // Copied first, so that the history's lock is not held with the others.
  const DiskStatsTable table = diskStatsMap.Copy();
  CollectorState& state = collectorState();
  std::lock_guard stateLock(state.mu);
  std::set<std::string, std::less<>> gone;  // devices whose series are removed

  // The verdicts stand while the lists are unchanged.
  if (state.lists.whitelist != lists.whitelist || state.lists.blacklist != lists.blacklist) {
    state.lists = lists;
    for (auto& [name, device] : state.devices) {
      device.listed = listed(name, lists);
      if (!device.listed && hasSeries(device)) {
        gone.insert(name);
        device.cells = {};
      }
    }
  }

  const uint64_t pass = ++state.passes;
  std::vector<MetricValue> values;
  {
    values.reserve(table.size() * 8);
    for (const auto& [name, pair] : table) {
      auto [entry, added] = state.devices.try_emplace(name);
      DeviceState& device = entry->second;
      if (added) device.listed = listed(name, lists);
      device.seen = pass;
      if (!device.listed) continue;

      if (!pair[0] || !pair[1]) continue;  // a single sample
      const std::optional<double> secs = RateSeconds(pair[0]->Taken - pair[1]->Taken);
      if (!secs) continue;
      const auto perSecond = [secs = *secs](uint64_t delta) { return static_cast<double>(delta) / secs; };

      const uint64_t rr = IOReadRequests(pair);
      const uint64_t wr = IOWriteRequests(pair);
      const uint64_t use = IOMsecTotal(pair);
      const uint64_t ms = TS(pair);
      const double readBytes = perSecond(IOReadSectors(pair)) * kSectorBytes;
      const double writeBytes = perSecond(IOWriteSectors(pair)) * kSectorBytes;
      const double util = ms < use ? 100.0 : static_cast<double>(use) / static_cast<double>(ms) * 100;

      const std::string tag = "device=" + name;
      const std::pair<const define::Metric&, double> rows[] = {
          {define::DiskIoRead, readBytes},
          {define::DiskIoWrite, writeBytes},
          {define::DiskIoReadReq, perSecond(rr)},
          {define::DiskIoWriteReq, perSecond(wr)},
          {define::DiskIoWait, perSecond(IOAwait(pair))},
          {define::DiskIoRrqm, perSecond(IOReadMerged(pair))},
          {define::DiskIoWrqm, perSecond(IOWriteMerged(pair))},
          {define::DiskIoUtil, util},
      };
      for (const auto& [metric, value] : rows) values.push_back(NewMetricValue(metric.Name, kGauge, {tag}, value));

      // In the order of `gauges`.
      const std::array<double, 5> gaugeValues = {static_cast<double>(rr), static_cast<double>(wr), util, readBytes,
                                                 writeBytes};
      for (size_t i = 0; i < gauges.size(); ++i) {
        if (!device.cells[i]) device.cells[i] = &gauges[i]->WithLabelValues({std::string_view(name)});
        device.cells[i]->Set(gaugeValues[i]);
      }
    }
  }

  // Devices gone from the table are forgotten, and their series removed.
  std::erase_if(state.devices, [&](const auto& entry) {
    if (entry.second.seen == pass) return false;
    if (hasSeries(entry.second)) gone.insert(entry.first);
    return true;
  });
  if (!gone.empty()) {
    for (auto* gauge : gauges) {
      gauge->DeleteSeriesIf([&](const std::vector<std::string>& labels) { return gone.contains(labels[0]); });
    }
  }

  if (values.empty()) return std::nullopt;
  return values;
}

}  // namespace agent::funcs
