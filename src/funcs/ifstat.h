// Network interfaces: the history of interface counters, refreshed in the
// collector pass every interval.net seconds, and the collector that reports the rates between its two
// newest samples.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"
#include "funcs/counter_history.h"
#include "toolkits/sys/net_dev.h"

namespace agent::funcs {

using IfStatHistory = CounterHistory<sys::NetIf, &sys::NetIf::Iface, &sys::NetIf::TS>;
// Slot 0 the newest sample, slot 1 the one before (null until the second sample).
using IfStatPair = IfStatHistory::Pair;

// Interface name → its two newest samples, for the interfaces of the latest
// refresh only: one that disappears (a container's veth, say) is dropped at
// the next refresh. Every refresh shifts its samples in (ShortGap::kShift);
// the collector leaves out a pair under half a second apart.
extern IfStatHistory ifaceStatsMap;

// Reads the counters of the interfaces named by collector.ifaceprefix, taken
// at `taken` on the monotonic clock, and shifts them into the history. On a
// read error the history is unchanged.
Result<void> UpdateIfStats(const sys::HostRoots& roots = {},
                           std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now());

// Puts one round of samples into the history as the newest; interfaces
// without a sample in it leave the history.
void StoreIfStats(std::vector<sys::NetIf> samples);

// The collector: per interface with two samples at least half a second
// apart, the rates between them. nullopt when no interface produced values.
// The gauges of interfaces no longer in the history are removed.
std::optional<std::vector<MetricValue>> NetMetrics();

// A difference over a sample pair (slot 0 minus slot 1).
using NetDeltaFunc = int64_t (*)(const IfStatPair&);

// The difference for one interface; 0 when it has no entry or only one sample.
int64_t NetDelta(std::string_view iface, NetDeltaFunc delta);

int64_t NetInBytes(const IfStatPair& pair);
int64_t NetOutBytes(const IfStatPair& pair);
int64_t NetInPackages(const IfStatPair& pair);
int64_t NetOutPackages(const IfStatPair& pair);
int64_t NetInErrors(const IfStatPair& pair);
int64_t NetOutErrors(const IfStatPair& pair);
int64_t NetInDropped(const IfStatPair& pair);
int64_t NetOutDropped(const IfStatPair& pair);
// Whole milliseconds from slot 1 to slot 0, on the monotonic clock.
int64_t NetTS(const IfStatPair& pair);

}  // namespace agent::funcs
