#include "funcs/ifstat.h"

#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "config/config.h"
#include "define/host_gauges.h"
#include "funcs/common.h"
#include "talvern/log/log.h"

namespace agent::funcs {

IfStatHistory ifaceStatsMap(ShortGap::kShift);

namespace {

// Two's-complement arithmetic: counters that reset or read absurdly wrap
// instead of being undefined behaviour.
int64_t wrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int64_t wrappingMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Truncating quotient; the one overflowing case (INT64_MIN / -1) wraps.
int64_t wrappingDiv(int64_t a, int64_t b) { return b == -1 ? wrappingSub(0, a) : a / b; }

// Drops as an integer percentage of the packets over the same interval.
int64_t droppedPercent(int64_t dropped, int64_t packets) {
  return packets == 0 ? 0 : wrappingDiv(wrappingMul(dropped, 100), packets);
}

int64_t netDelta(const IfStatPair& pair, NetDeltaFunc delta) { return pair[1] ? delta(pair) : 0; }

// A counter that went down (an interface reset, a 32-bit counter wrapped)
// gives its difference modulo 2^64.
int64_t counterDelta(int64_t newer, int64_t older) {
  return static_cast<int64_t>(CounterDelta<Wrap::kModulo>(static_cast<uint64_t>(newer), static_cast<uint64_t>(older)));
}

// What the collector keeps per interface between passes: its gauge cells once
// set. Only NetMetrics sets and removes the net_* series, so a cell stays
// valid until the collector itself removes its series.
struct IfaceState {
  std::array<common::metrics::GaugeValue*, 4> cells{};  // null until first set
  uint64_t seen = 0;                                    // the pass that last found the interface in the history
};

struct CollectorState {
  std::mutex mu;
  std::unordered_map<std::string, IfaceState> ifaces;
  uint64_t passes = 0;
};

CollectorState& collectorState() {
  static auto& state = *new CollectorState;  // never freed: used until exit
  return state;
}

}  // namespace

int64_t NetInBytes(const IfStatPair& p) { return counterDelta(p[0]->InBytes, p[1]->InBytes); }
int64_t NetOutBytes(const IfStatPair& p) { return counterDelta(p[0]->OutBytes, p[1]->OutBytes); }
int64_t NetInPackages(const IfStatPair& p) { return counterDelta(p[0]->InPackages, p[1]->InPackages); }
int64_t NetOutPackages(const IfStatPair& p) { return counterDelta(p[0]->OutPackages, p[1]->OutPackages); }
int64_t NetInErrors(const IfStatPair& p) { return counterDelta(p[0]->InErrors, p[1]->InErrors); }
int64_t NetOutErrors(const IfStatPair& p) { return counterDelta(p[0]->OutErrors, p[1]->OutErrors); }
int64_t NetInDropped(const IfStatPair& p) { return counterDelta(p[0]->InDropped, p[1]->InDropped); }
int64_t NetOutDropped(const IfStatPair& p) { return counterDelta(p[0]->OutDropped, p[1]->OutDropped); }

int64_t NetTS(const IfStatPair& p) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(p[0]->TS - p[1]->TS).count();
}

int64_t NetDelta(std::string_view iface, NetDeltaFunc delta) { return netDelta(ifaceStatsMap.Find(iface), delta); }

void StoreIfStats(std::vector<sys::NetIf> samples) { ifaceStatsMap.Shift(std::move(samples)); }

Result<void> UpdateIfStats(const sys::HostRoots& roots, std::chrono::steady_clock::time_point taken) {
  const auto cfg = config::Config();
  auto samples = sys::NetIfs(cfg->collector.ifaceprefix, roots, taken);
  if (!samples) {
    log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", samples.error());
    return std::unexpected(samples.error());
  }
  StoreIfStats(std::move(*samples));
  return {};
}

std::optional<std::vector<MetricValue>> NetMetrics() {
  // Copied under the read lock, so that neither the walk below nor the gauges'
  // own locks are held together with it. The samples themselves are immutable.
  const IfStatHistory::Table pairs = ifaceStatsMap.Copy();

  auto& host = define::Host();
  const std::array<define::GaugeVec*, 4> gauges = {host.net_in_bytes.get(), host.net_out_bytes.get(),
                                                   host.net_in_percent.get(), host.net_out_percent.get()};
  CollectorState& state = collectorState();
  std::lock_guard stateLock(state.mu);
  const uint64_t pass = ++state.passes;

  std::vector<MetricValue> out;
  out.reserve(pairs.size() * 12);
  for (const auto& [iface, pair] : pairs) {
    IfaceState& known = state.ifaces[iface];
    known.seen = pass;
    if (!pair[1] || (pair[0]->InPackages == 0 && pair[0]->OutPackages == 0)) continue;
    const std::optional<double> window = RateSeconds(pair[0]->TS - pair[1]->TS);
    if (!window) continue;
    const double seconds = *window;

    const std::string tag = "iface=" + iface;
    const int64_t inPackages = netDelta(pair, NetInPackages);
    const int64_t outPackages = netDelta(pair, NetOutPackages);
    const int64_t inDropped = netDelta(pair, NetInDropped);
    const int64_t outDropped = netDelta(pair, NetOutDropped);
    const double inBytesRate = static_cast<double>(netDelta(pair, NetInBytes)) / seconds;
    const double outBytesRate = static_cast<double>(netDelta(pair, NetOutBytes)) / seconds;
    const double inPercent = (pair[0]->InPercent - pair[1]->InPercent) / seconds;
    const double outPercent = (pair[0]->OutPercent - pair[1]->OutPercent) / seconds;

    auto add = [&](std::string_view metric, double value) {
      out.push_back(NewMetricValue(metric, "gauge", {tag}, value));
    };
    add("sys.host.net.in.bytes", inBytesRate);
    add("sys.host.net.out.bytes", outBytesRate);
    add("sys.host.net.in.packets", static_cast<double>(inPackages) / seconds);
    add("sys.host.net.out.packets", static_cast<double>(outPackages) / seconds);
    add("sys.host.net.in.errors", static_cast<double>(netDelta(pair, NetInErrors)) / seconds);
    add("sys.host.net.out.errors", static_cast<double>(netDelta(pair, NetOutErrors)) / seconds);
    // Drops are a count over the sample interval, not a rate.
    add("sys.host.net.in.dropped", static_cast<double>(inDropped));
    add("sys.host.net.out.dropped", static_cast<double>(outDropped));
    // Names containing "vent" get no percentage values; their gauges are still set below.
    if (iface.find("vent") == std::string::npos) {
      add("sys.host.net.in.percent", inPercent);
      add("sys.host.net.out.percent", outPercent);
    }
    add("sys.host.net.in.dropped.percent", static_cast<double>(droppedPercent(inDropped, inPackages)));
    add("sys.host.net.out.dropped.percent", static_cast<double>(droppedPercent(outDropped, outPackages)));

    // In the order of `gauges`.
    const std::array<double, 4> gaugeValues = {inBytesRate, outBytesRate, inPercent, outPercent};
    for (size_t i = 0; i < gauges.size(); ++i) {
      if (!known.cells[i]) known.cells[i] = &gauges[i]->WithLabelValues({std::string_view(iface)});
      known.cells[i]->Set(gaugeValues[i]);
    }
  }

  // Interfaces gone from the history are forgotten, and their series removed.
  std::set<std::string, std::less<>> gone;
  std::erase_if(state.ifaces, [&](const auto& entry) {
    if (entry.second.seen == pass) return false;
    if (entry.second.cells[0]) gone.insert(entry.first);
    return true;
  });
  if (!gone.empty()) {
    for (auto* gauge : gauges) {
      gauge->DeleteSeriesIf([&](const std::vector<std::string>& labels) { return gone.contains(labels[0]); });
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent::funcs
