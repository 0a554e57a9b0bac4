#include "toolkits/sys/net_dev.h"

#include <vector>
#include <charconv>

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

}  // namespace

std::optional<int64_t> ParseLinkSpeed(std::string_view text) {
  text = common::file::Trim(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<NetIf> ParseNetDev(std::string_view text, std::span<const std::string> prefixes,
                               const LinkSpeedFunc& linkSpeed, std::chrono::system_clock::time_point now) {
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
    int64_t* const fields[kColumns] = {
        &s.InBytes,    &s.InPackages,  &s.InErrors,      &s.InDropped,     //
        &s.InFifoErrs, &s.InFrameErrs, &s.InCompressed,  &s.InMulticast,   //
        &s.OutBytes,   &s.OutPackages, &s.OutErrors,     &s.OutDropped,    //
        &s.OutFifoErrs, &s.OutCollisions, &s.OutCarrierErrs, &s.OutCompressed};
    for (size_t i = 0; i < kColumns; ++i) *fields[i] = parseCounter(col[i]);
    s.TotalBytes = wrappingAdd(s.InBytes, s.OutBytes);
    s.TotalPackages = wrappingAdd(s.InPackages, s.OutPackages);
    s.TotalErrors = wrappingAdd(s.InErrors, s.OutErrors);
    s.TotalDropped = wrappingAdd(s.InDropped, s.OutDropped);

    // Any speed but 0 counts, negative ones included (a down link may report -1).
    if (auto speed = linkSpeed(s.Iface); speed && *speed != 0) {
      s.InPercent = linkPercent(s.InBytes, *speed);
      s.OutPercent = linkPercent(s.OutBytes, *speed);
    }
    s.TS = now;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<NetIf>> NetIfs(std::span<const std::string> prefixes, const HostRoots& roots) {
  thread_local std::string text;
  if (auto read = common::file::ReadKeptOpen(roots.Proc("net/dev"), text); !read) return std::unexpected(read.error());
  auto linkSpeed = [&roots](const std::string& iface) -> std::optional<int64_t> {
    thread_local std::string speed;
    if (!common::file::ReadKeptOpen(roots.Sys("class/net/" + iface + "/speed"), speed, 4096)) return std::nullopt;
    return ParseLinkSpeed(speed);
  };
  return ParseNetDev(text, prefixes, linkSpeed, std::chrono::system_clock::now());
}

}  // namespace agent::sys
