// Disk I/O rates per device, from the two latest /proc/diskstats samples that
// the history refresh keeps (UpdateDiskStats, once a second).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"
#include "funcs/counter_history.h"
#include "toolkits/sys/diskstats.h"

namespace agent::funcs {

using DiskStatsHistory = CounterHistory<sys::DiskStats, &sys::DiskStats::Device, &sys::DiskStats::Taken>;
// Slot 0 the newest sample, slot 1 the one before (null until the second).
using DiskStatsPair = DiskStatsHistory::Pair;
using DiskStatsTable = DiskStatsHistory::Table;

// The samples of every device of the latest read. A sample under half a
// second after a device's newest leaves its pair as it was
// (ShortGap::kKeepPair).
extern DiskStatsHistory diskStatsMap;

// Reads /proc/diskstats, taken at `taken` on the monotonic clock, and shifts
// the new samples into diskStatsMap. On a read error the table is left as it
// was.
Result<void> UpdateDiskStats(const sys::HostRoots& roots = {},
                             std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now());

// The shift itself, for samples already read. Devices without a sample
// leave the table.
void updateDiskStats(std::vector<sys::DiskStats> samples);

// A copy of diskStatsMap, so that the caller may encode it while updates go on.
DiskStatsTable GetDiskStats();

// The collector: eight gauges per device that passes collector.diskstats.deviceName
// and has two samples at least half a second apart; nullopt when no device does.
// The disk_io_* gauges of devices that left the table, or that the lists no
// longer let through, are removed.
std::optional<std::vector<MetricValue>> IOStatsMetrics();

// Differences between a device's two samples (newest minus older). A counter
// that went down (device re-attached, counter wrapped) gives 0.
uint64_t IOReadSectors(const DiskStatsPair& p);
uint64_t IOWriteSectors(const DiskStatsPair& p);
uint64_t IOMsecTotal(const DiskStatsPair& p);
uint64_t IOReadRequests(const DiskStatsPair& p);
uint64_t IOWriteRequests(const DiskStatsPair& p);
uint64_t IOReadMerged(const DiskStatsPair& p);
uint64_t IOWriteMerged(const DiskStatsPair& p);
// Milliseconds of read and write time per request completed; 0 without requests.
uint64_t IOAwait(const DiskStatsPair& p);
// Whole milliseconds between the samples, on the monotonic clock.
uint64_t TS(const DiskStatsPair& p);

}  // namespace agent::funcs
