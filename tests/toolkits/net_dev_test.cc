/*
 * Checks NetIfs, which joins the counters in proc/net/dev with each interface's speed file under
 * sys/class/net and works out totals and a share of the link speed. Most tests read the fixture
 * host; the one on the age of a speed writes its own small host and passes in the time. The speed
 * in use is kept between calls, so that test depends on the order of its steps.
 */
#include "toolkits/sys/net_dev.h"

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/host_tree.h"

namespace agent {
namespace {

const sys::HostRoots kFixture = sys::HostRoots::Under(AGENT_FIXTURES "/host");

std::vector<std::string> names(const std::vector<sys::NetIf>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(s.Iface);
  return out;
}

TEST(NetDevTest, ParsesFixtureInFileOrder) {
  auto samples = sys::NetIfs({}, kFixture);
  ASSERT_TRUE(samples.has_value()) << samples.error().text();
  // eth1 is idle, "short" has too few columns, the header lines have no colon.
  ASSERT_EQ(names(*samples), (std::vector<std::string>{"lo", "eth0", "eth0.100", "vent3", "docker0"}));

  // Index 1 is eth0 because the order of names was asserted just above.
  const sys::NetIf& eth0 = (*samples)[1];
  // The sixteen counters in the order of the file's columns, eight received and then eight sent,
  // so a swapped pair of columns shows up as a mismatch.
  const int64_t columns[] = {eth0.InBytes,     eth0.InPackages,    eth0.InErrors,       eth0.InDropped,
                             eth0.InFifoErrs,  eth0.InFrameErrs,   eth0.InCompressed,   eth0.InMulticast,
                             eth0.OutBytes,    eth0.OutPackages,   eth0.OutErrors,      eth0.OutDropped,
                             eth0.OutFifoErrs, eth0.OutCollisions, eth0.OutCarrierErrs, eth0.OutCompressed};
  const int64_t want[] = {2000000000, 1500000, 2, 7, 1, 3, 0, 30, 500000000, 900000, 1, 3, 0, 4, 5, 0};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(columns[i], want[i]) << "column " << i + 1;
  // Totals add both directions: 2000000000 + 500000000 bytes, which no longer fits a signed 32-bit
  // integer.
  EXPECT_EQ(eth0.TotalBytes, 2500000000);
  EXPECT_EQ(eth0.TotalPackages, 2400000);
  EXPECT_EQ(eth0.TotalErrors, 3);
  EXPECT_EQ(eth0.TotalDropped, 10);

  // A counter that is not a number reads 0.
  EXPECT_EQ((*samples)[4].InErrors, 0);
  // The bad error counter costs only itself; the other columns of the docker0 line are still read.
  EXPECT_EQ((*samples)[4].InPackages, 789);
}

TEST(NetDevTest, PercentAgainstLinkSpeed) {
  auto samples = sys::NetIfs({}, kFixture);
  ASSERT_TRUE(samples.has_value());
  struct Case {
    std::string iface;
    double in, out;
  };
  // The percentage is bytes × 8 × 100 / (speed × 1000000). For eth0 that is 16e9 bits over 1e9, or
  // 1600. It is taken from the whole counter and not from a rate, so it may exceed 100.
  const Case cases[] = {
      {"lo", 0, 0},               // speed file not a number
      {"eth0", 1600, 400},        // 1000 Mb/s: 16e9 bits in, 4e9 bits out
      {"eth0.100", 0, 0},         // speed 0
      {"vent3", -72000, -36000},  // a negative speed enters the formula as it is
      {"docker0", 0, 0},          // no speed file
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& s = (*samples)[i];
    ASSERT_EQ(s.Iface, cases[i].iface);
    EXPECT_DOUBLE_EQ(s.InPercent, cases[i].in) << s.Iface;
    EXPECT_DOUBLE_EQ(s.OutPercent, cases[i].out) << s.Iface;
  }
}

TEST(NetDevTest, PrefixFilter) {
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  };
  // One matching prefix is enough. The idle eth1 stays out even when "eth" is asked for, and a
  // prefix that matches nothing gives an empty list, not an error.
  const Case cases[] = {
      {{"eth"}, {"eth0", "eth0.100"}},
      {{"lo", "vent"}, {"lo", "vent3"}},
      {{"eth0."}, {"eth0.100"}},
      {{"wlan"}, {}},
  };
  for (const auto& c : cases) {
    auto samples = sys::NetIfs(c.prefixes, kFixture);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(names(*samples), c.want) << c.prefixes.front();
  }
}

TEST(NetDevTest, ParseLinkSpeed) {
  // White space around the number is dropped. A speed of 0 or -1 is a value, while text that is
  // not wholly a number gives none.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"1000\n", 1000}, {" -1 \n", -1}, {"0", 0}, {"", std::nullopt}, {"10G", std::nullopt}, {"unknown", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sys::ParseLinkSpeed(text), want) << text;
}

TEST(NetDevTest, LinkSpeedIsReadOnArrivalAfterAMinuteAndOnACounterReset) {
  testing_::HostTree host;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  struct Step {
    std::string what;
    int64_t atSeconds;
    int64_t inBytes;
    std::string speedFile;  // written before the read
    double wantPercent;     // of 8 × inBytes bits against the speed in use
  };
  // At second 1 the file says 100 but the speed of 1000 is still in use: 16e6 bits over 1e9 is 1.6
  // percent. At 61 the 100 is read, giving 16. At 62 the drop in bytes forces another read within
  // the minute: 8e6 bits over 1e7 is 80. At 70 that speed of 10 still holds, although the file
  // says 1000.
  const Step steps[] = {
      {"first read", 0, 1000000, "1000", 0.8},
      {"the speed read a second ago", 1, 2000000, "100", 1.6},
      {"a minute after the read", 61, 2000000, "100", 16},
      {"bytes went down", 62, 1000000, "10", 80},
      {"within the minute again", 70, 1000000, "1000", 80},
  };
  for (const auto& step : steps) {
    host.Write("proc/net/dev", fmt::format("head\nhead\neth0: {} 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0\n", step.inBytes));
    host.Write("sys/class/net/eth0/speed", step.speedFile + "\n");
    // The time is an argument, so the minute passes without waiting.
    auto samples = sys::NetIfs({}, host.Roots(), t0 + std::chrono::seconds(step.atSeconds));
    ASSERT_TRUE(samples.has_value()) << step.what;
    ASSERT_EQ(samples->size(), 1u) << step.what;
    EXPECT_DOUBLE_EQ(samples->front().InPercent, step.wantPercent) << step.what;
  }
}

TEST(NetDevTest, UnreadableCountersAreAnError) {
  sys::HostRoots noCounters = kFixture;
  // Only the proc root is moved, so the speed files can still be found and the counters alone
  // cause the failure.
  noCounters.proc += "/missing";
  EXPECT_FALSE(sys::NetIfs({}, noCounters).has_value());
}

}  // namespace
}  // namespace agent
