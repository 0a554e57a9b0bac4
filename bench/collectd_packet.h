// Counting the values in a packet of collectd's binary network protocol, for
// the overhead benchmark's sink.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::bench {

// A packet is a sequence of parts, each a 16-bit type, a 16-bit length that
// includes this 4-byte header, and the payload, all big-endian. A values part
// (type 6) holds a 16-bit count n, n data-type bytes, then n 8-byte values;
// every other part (host, time, plugin, type, interval, ...) is skipped.
// Returns nothing for a packet whose parts do not add up.
inline std::optional<int64_t> CountCollectdValues(std::string_view packet) {
  constexpr uint16_t kValuesPart = 0x0006;
  constexpr size_t kHeader = 4;
  const auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(packet[at]) << 8 | static_cast<uint8_t>(packet[at + 1]));
  };
  int64_t values = 0;
  for (size_t at = 0; at < packet.size();) {
    if (packet.size() - at < kHeader) return std::nullopt;
    const uint16_t type = u16(at);
    const size_t length = u16(at + 2);
    if (length < kHeader || length > packet.size() - at) return std::nullopt;
    if (type == kValuesPart) {
      if (length < kHeader + 2) return std::nullopt;
      const size_t count = u16(at + kHeader);
      if (length != kHeader + 2 + count * 9) return std::nullopt;
      values += static_cast<int64_t>(count);
    }
    at += length;
  }
  return values;
}

}  // namespace agent::bench
