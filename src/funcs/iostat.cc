#include "funcs/iostat.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "define/host_gauges.h"
#include "define/metrics.h"
#include "funcs/common.h"
#include "funcs/dfstat.h"
#include "talvern/log/log.h"

namespace agent::funcs {

DiskStatsTable diskStatsMap;
DiskStatsTable diskStatsMapTemp;
std::shared_mutex dsLock;

namespace {

constexpr std::string_view kGauge = "gauge";
constexpr uint64_t kSectorBytes = 512;

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// newer - older, or 0 when the counter went down: a reset or a wrap says
// nothing about the traffic in between, and a wrapped difference would be
// reported as exabytes per second.
uint64_t CounterDelta(uint64_t newer, uint64_t older) { return newer >= older ? newer - older : 0; }

template <uint64_t sys::DiskStats::*Counter>
uint64_t Delta(const DiskStatsPair& p) {
  return CounterDelta((*p[0]).*Counter, (*p[1]).*Counter);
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
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p[0]->TS - p[1]->TS).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

uint64_t IODelta(std::string_view device, DiskStatsDelta delta) {
  auto it = diskStatsMap.find(device);
  if (it == diskStatsMap.end() || !it->second[0] || !it->second[1]) return 0;
  return delta(it->second);
}

void updateDiskStats(std::vector<sys::DiskStats> samples) {
  std::unique_lock lock(dsLock);
  // A changed number of devices rebuilds the table, so that removed devices
  // leave it and it never grows with uptime.
  const bool sameCount = samples.size() == diskStatsMap.size();
  if (!sameCount) diskStatsMapTemp.clear();
  for (auto& sample : samples) {
    std::string device = sample.Device;
    auto it = diskStatsMap.find(device);
    // A second sample within the same second would leave too short a window.
    const bool sameSecond = it != diskStatsMap.end() && it->second[0] &&
                            UnixSeconds(sample.TS) == UnixSeconds(it->second[0]->TS);
    if (sameSecond) {
      if (!sameCount) diskStatsMapTemp[device] = it->second;
      continue;
    }
    DiskStatsPair pair;
    pair[0] = std::move(sample);
    if (it != diskStatsMap.end()) pair[1] = std::move(it->second[0]);
    if (!sameCount) diskStatsMapTemp[device] = pair;
    diskStatsMap[std::move(device)] = std::move(pair);
  }
  if (!sameCount) {
    diskStatsMap = std::move(diskStatsMapTemp);
    diskStatsMapTemp.clear();
  }
}

Result<void> UpdateDiskStats(const sys::HostRoots& roots) {
  auto samples = sys::ListDiskStats(roots);
  if (!samples) {
    log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", samples.error());
    return std::unexpected(samples.error());
  }
  updateDiskStats(std::move(*samples));
  return {};
}

DiskStatsTable GetDiskStats() {
  std::shared_lock lock(dsLock);
  return diskStatsMap;
}

std::optional<std::vector<MetricValue>> IOStatsMetrics() {
  const auto cfg = config::Config();
  const auto& lists = cfg->collector.diskstats.deviceName;
  auto& host = define::Host();
  std::vector<MetricValue> values;

  std::shared_lock lock(dsLock);
  for (const auto& [name, pair] : diskStatsMap) {
    if (!CheckRegexpList(name, lists.whitelist, true) || !CheckRegexpList(name, lists.blacklist, false)) continue;

    const uint64_t rs = IODelta(name, IOReadSectors);
    const uint64_t ws = IODelta(name, IOWriteSectors);
    const uint64_t use = IODelta(name, IOMsecTotal);
    const uint64_t rr = IODelta(name, IOReadRequests);
    const uint64_t wr = IODelta(name, IOWriteRequests);
    const uint64_t aw = IODelta(name, IOAwait);
    const uint64_t rm = IODelta(name, IOReadMerged);
    const uint64_t wm = IODelta(name, IOWriteMerged);
    const uint64_t ms = IODelta(name, TS);
    const uint64_t secs = ms / 1000;
    if (secs == 0) continue;  // a single sample, or less than a second between two

    // Integer rates, as iostat's whole-second arithmetic gives them.
    const double readBytes = static_cast<double>(rs / secs) * kSectorBytes;
    const double writeBytes = static_cast<double>(ws / secs) * kSectorBytes;
    const double util = ms < use ? 100.0 : static_cast<double>(use) / static_cast<double>(ms) * 100;

    const std::string tag = "device=" + name;
    const std::pair<const define::Metric&, double> rows[] = {
        {define::DiskIoRead, readBytes},
        {define::DiskIoWrite, writeBytes},
        {define::DiskIoReadReq, static_cast<double>(rr / secs)},
        {define::DiskIoWriteReq, static_cast<double>(wr / secs)},
        {define::DiskIoWait, static_cast<double>(aw / secs)},
        {define::DiskIoRrqm, static_cast<double>(rm / secs)},
        {define::DiskIoWrqm, static_cast<double>(wm / secs)},
        {define::DiskIoUtil, util},
    };
    for (const auto& [metric, value] : rows) values.push_back(NewMetricValue(metric.Name, kGauge, {tag}, value));

    const std::string_view label = name;
    host.disk_io_read_requests->WithLabelValues({label}).Set(static_cast<double>(rr));
    host.disk_io_write_requests->WithLabelValues({label}).Set(static_cast<double>(wr));
    host.disk_io_util->WithLabelValues({label}).Set(util);
    host.disk_io_read_bytes->WithLabelValues({label}).Set(readBytes);
    host.disk_io_Write_bytes->WithLabelValues({label}).Set(writeBytes);
  }
  if (values.empty()) return std::nullopt;
  return values;
}

}  // namespace agent::funcs
