// The overhead benchmark's count of the values in collectd's network packets.
#include "collectd_packet.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace agent::bench {
namespace {

std::string CapturedPacket() {
  std::ifstream file(AGENT_FIXTURES "/collectd/packet.bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// A part: its 16-bit type and length (header included), then the payload.
std::string Part(uint16_t type, const std::string& payload) {
  const size_t length = payload.size() + 4;
  return std::string{char(type >> 8), char(type & 0xff), char(length >> 8), char(length & 0xff)} + payload;
}

// A values part payload with `count` values of the gauge type.
std::string Values(int count) {
  return std::string{char(0), char(count)} + std::string(count, '\1') + std::string(8 * count, '\0');
}

TEST(CountCollectdValues, CountsTheValuesOfEveryValuesPartOfACapturedPacket) {
  // Sent by collectd 5.12 with the benchmark's plugins: 29 values parts of
  // memory, interface, swap, load and cpu, among host, time, plugin and type parts.
  const std::string packet = CapturedPacket();
  ASSERT_EQ(packet.size(), 1344u);
  EXPECT_EQ(CountCollectdValues(packet), 43);
}

TEST(CountCollectdValues, RefusesPacketsWhosePartsDoNotAddUp) {
  const std::string host = Part(0x0000, std::string("overhead") + '\0');
  const std::string packet = CapturedPacket();
  struct Case {
    const char* what;
    std::string packet;
    std::optional<int64_t> count;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"host and two values", host + Part(0x0006, Values(2)), 2},
      {"unknown part skipped", Part(0x0100, "note") + Part(0x0006, Values(3)), 3},
      {"cut inside a part", packet.substr(0, packet.size() - 5), std::nullopt},
      {"cut inside a header", host + std::string{0, 6}, std::nullopt},
      {"length below the header", host + std::string{0, 2, 0, 0}, std::nullopt},
      {"length past the end", host + std::string{0, 2, 0, 40} + "cpu", std::nullopt},
      {"count disagrees with the length", Part(0x0006, Values(2) + std::string(9, '\0')), std::nullopt},
      {"values part without a count", Part(0x0006, "\1"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CountCollectdValues(c.packet), c.count) << c.what;
}

}  // namespace
}  // namespace agent::bench
