// Reader of the per-interface counters in /proc/net/dev, with the link speed
// from /sys/class/net/<iface>/speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "toolkits/sys/host_roots.h"

namespace agent::sys {

// One interface sample.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0;
  int64_t InPackages = 0;
  int64_t InErrors = 0;
  int64_t InDropped = 0;
  int64_t InFifoErrs = 0;
  int64_t InFrameErrs = 0;
  int64_t InCompressed = 0;
  int64_t InMulticast = 0;
  int64_t OutBytes = 0;
  int64_t OutPackages = 0;
  int64_t OutErrors = 0;
  int64_t OutDropped = 0;
  int64_t OutFifoErrs = 0;
  int64_t OutCollisions = 0;
  int64_t OutCarrierErrs = 0;
  int64_t OutCompressed = 0;
  int64_t TotalBytes = 0;
  int64_t TotalPackages = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDropped = 0;
  // Cumulative bits as a percentage of one second at link speed; 0 when the
  // speed is unknown or 0.
  double InPercent = 0;
  double OutPercent = 0;
  // When the sample was taken, on the monotonic clock: rates divide by the
  // time between two samples.
  std::chrono::steady_clock::time_point TS;
};

// Link speed in Mb/s by interface name; nullopt when unknown.
using LinkSpeedFunc = std::function<std::optional<int64_t>(const std::string& iface)>;

// The samples of the text of /proc/net/dev, in file order, all stamped `now`.
// Only interfaces whose name starts with one of `prefixes` are kept (all when
// the list is empty); idle ones (no packet received nor sent) and malformed
// lines are skipped.
std::vector<NetIf> ParseNetDev(std::string_view text, std::span<const std::string> prefixes,
                               const LinkSpeedFunc& linkSpeed, std::chrono::steady_clock::time_point now);

// The text of a speed file as a signed number; nullopt when it is not one.
std::optional<int64_t> ParseLinkSpeed(std::string_view text);

// How long NetIfs keeps a link speed it read.
inline constexpr std::chrono::minutes kLinkSpeedMaxAge{1};

// Reads and parses <proc>/net/dev and <sys>/class/net/<iface>/speed, the
// samples stamped `taken`. Only a failure to read the counters is an error; an
// unreadable speed file leaves the percentages at 0. A link's speed is read
// when its interface first appears (or was missing from the previous call),
// when one of its byte counters went down since the previous call (the
// interface was created again), and kLinkSpeedMaxAge after the last read
// (by `taken`); in between the speed last read is used: a file per
// interface on every sample would cost more than the counters themselves.
Result<std::vector<NetIf>> NetIfs(std::span<const std::string> prefixes, const HostRoots& roots = {},
                                  std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now());

}  // namespace agent::sys
