#include "toolkits/sys/net_dev.h"

#include <charconv>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/file.h"
#include "toolkits/sys/fields.h"

namespace agent::sys {

namespace {

constexpr size_t kColumns = 16;

// A whole signed decimal number; anything else reads as 0.
int64_t parseCounter(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Two's-complement sum: absurd counters wrap instead of being undefined.
int64_t wrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

bool hasPrefix(std::string_view name, std::span<const std::string> prefixes) {
  if (prefixes.empty()) return true;
  for (const auto& prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Percentage of one second at `speedMbps` that `bytes` fill.
double linkPercent(int64_t bytes, int64_t speedMbps) {
  // The capacity is an exact integer for any real link; as a double it cannot overflow.
  const double capacity = static_cast<double>(speedMbps) * 1000000.0;
  return 100.0 * (static_cast<double>(bytes) * 8.0) / capacity;
}

// The samples of the text without their percentages.
std::vector<NetIf> parseCounters(std::string_view text, std::span<const std::string> prefixes,
                                 std::chrono::steady_clock::time_point now) {
  std::vector<NetIf> out;
  std::vector<std::string_view> col;
  while (!text.empty()) {
    const std::string_view line = TakeLine(text);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    std::string_view name = common::file::Trim(line.substr(0, colon));
    if (!hasPrefix(name, prefixes)) continue;
    SplitFields(line.substr(colon + 1), col);
    if (col.size() != kColumns) continue;
    if (col[1] == "0" && col[9] == "0") continue;  // idle: never received nor sent a packet

    NetIf s;
    s.Iface = std::string(name);
    int64_t* const fields[kColumns] = {&s.InBytes,     &s.InPackages,    &s.InErrors,       &s.InDropped,    //
                                       &s.InFifoErrs,  &s.InFrameErrs,   &s.InCompressed,   &s.InMulticast,  //
                                       &s.OutBytes,    &s.OutPackages,   &s.OutErrors,      &s.OutDropped,   //
                                       &s.OutFifoErrs, &s.OutCollisions, &s.OutCarrierErrs, &s.OutCompressed};
    for (size_t i = 0; i < kColumns; ++i) *fields[i] = parseCounter(col[i]);
    s.TotalBytes = wrappingAdd(s.InBytes, s.OutBytes);
    s.TotalPackages = wrappingAdd(s.InPackages, s.OutPackages);
    s.TotalErrors = wrappingAdd(s.InErrors, s.OutErrors);
    s.TotalDropped = wrappingAdd(s.InDropped, s.OutDropped);
    s.TS = now;
    out.push_back(std::move(s));
  }
  return out;
}

void setPercents(NetIf& s, std::optional<int64_t> speedMbps) {
  // Any speed but 0 counts, negative ones included (a down link may report -1).
  if (speedMbps && *speedMbps != 0) {
    s.InPercent = linkPercent(s.InBytes, *speedMbps);
    s.OutPercent = linkPercent(s.OutBytes, *speedMbps);
  }
}

// A link's speed as last read, and the interface's byte counters of the
// latest sample: counters that went down tell of an interface created again
// under its name, whose link may be another.
struct KnownSpeed {
  std::optional<int64_t> mbps;
  std::chrono::steady_clock::time_point readAt;
  int64_t inBytes = 0;
  int64_t outBytes = 0;
  uint64_t seen = 0;  // the NetIfs call that last listed the interface
};

// The speeds of the interfaces of the latest NetIfs call, under one sys root.
struct SpeedCache {
  std::mutex mu;
  std::string sysRoot;
  std::unordered_map<std::string, KnownSpeed> byIface;
  uint64_t calls = 0;
};

SpeedCache& speedCache() {
  static auto& cache = *new SpeedCache;  // never freed: used until exit
  return cache;
}

bool stillValid(const KnownSpeed& known, const NetIf& s) {
  const auto age = s.TS - known.readAt;
  return age >= std::chrono::steady_clock::duration::zero() && age < kLinkSpeedMaxAge && s.InBytes >= known.inBytes &&
         s.OutBytes >= known.outBytes;
}

std::optional<int64_t> readLinkSpeed(const HostRoots& roots, const std::string& iface) {
  auto text = common::file::ToString(roots.Sys("class/net/" + iface + "/speed"), 4096);
  if (!text) return std::nullopt;
  return ParseLinkSpeed(*text);
}

}  // namespace

std::optional<int64_t> ParseLinkSpeed(std::string_view text) {
  text = common::file::Trim(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<NetIf> ParseNetDev(std::string_view text, std::span<const std::string> prefixes,
                               const LinkSpeedFunc& linkSpeed, std::chrono::steady_clock::time_point now) {
  std::vector<NetIf> out = parseCounters(text, prefixes, now);
  for (NetIf& s : out) setPercents(s, linkSpeed(s.Iface));
  return out;
}

Result<std::vector<NetIf>> NetIfs(std::span<const std::string> prefixes, const HostRoots& roots,
                                  std::chrono::steady_clock::time_point taken) {
  thread_local std::string text;
  if (auto read = common::file::ReadKeptOpen(roots.Proc("net/dev"), text); !read) return std::unexpected(read.error());
  std::vector<NetIf> samples = parseCounters(text, prefixes, taken);

  SpeedCache& cache = speedCache();
  std::lock_guard lock(cache.mu);
  if (cache.sysRoot != roots.sys) {
    cache.byIface.clear();
    cache.sysRoot = roots.sys;
  }
  const uint64_t call = ++cache.calls;
  for (NetIf& s : samples) {
    auto [it, added] = cache.byIface.try_emplace(s.Iface);
    KnownSpeed& known = it->second;
    if (added || !stillValid(known, s)) {
      known.mbps = readLinkSpeed(roots, s.Iface);
      known.readAt = taken;
    }
    known.inBytes = s.InBytes;
    known.outBytes = s.OutBytes;
    known.seen = call;
    setPercents(s, known.mbps);
  }
  // Interfaces no longer listed are forgotten: one that comes back is read anew.
  std::erase_if(cache.byIface, [call](const auto& entry) { return entry.second.seen != call; });
  return samples;
}

}  // namespace agent::sys
