/*
 * Drives network interface counters from /proc/net/dev text to the reported rates and checks the
 * numbers. A sample set goes through StoreIfStats into the process-wide ifaceStatsMap, which keeps
 * the newest sample of an interface at index 0 and the one before at index 1; NetMetrics, NetDelta
 * and the host gauges give what changed between the two. A stored set also removes the interfaces
 * it does not list, so a test must store both samples of an interface back to back. Because table,
 * gauges and configuration outlive a test, the tests use different interface names and put the
 * configuration back. The later tests go through UpdateIfStats, which reads the counters itself,
 * from the fixture, a private network namespace and the real /proc.
 */
#include "funcs/ifstat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "define/host_gauges.h"
#include "toolkits/sys/net_dev.h"

namespace agent::funcs {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const sys::HostRoots kFixture = sys::HostRoots::Under(AGENT_FIXTURES "/host");
// The fixture host without its counters.
sys::HostRoots NoCounters() {
  sys::HostRoots roots = kFixture;
  // The path is extended to a directory that does not exist, so reading the counters fails instead
  // of giving an empty list.
  roots.proc += "/missing";
  return roots;
}

// A /proc/net/dev text with one interface line of the 16 given columns.
std::string devText(const std::string& iface, const std::vector<int64_t>& columns) {
  // Two header lines come first, as in the kernel's file, and the interface name ends with a colon
  // before its columns.
  std::string text = "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n" + iface + ":";
  for (int64_t c : columns) text += " " + std::to_string(c);
  return text + "\n";
}

// Absolute counter readings, not differences. The order, four receive fields and then four
// transmit fields, matters because the tests fill the struct by position: {1000, 100, 0, 7} is
// 1000 bytes, 100 packets, no errors and 7 drops received.
struct Counters {
  int64_t inBytes = 0, inPackets = 0, inErrors = 0, inDropped = 0;
  int64_t outBytes = 0, outPackets = 0, outErrors = 0, outDropped = 0;
};

// Stores one sample of `iface` taken at `at` on a link of `speedMbps`.
void store(const std::string& iface, const Counters& c, Clock::time_point at, int64_t speedMbps = 0) {
  // The kernel's line has eight columns per direction; the four after bytes, packets, errors and
  // drops are written as zeros to put the transmit bytes in the ninth column.
  const std::string text = devText(iface, {c.inBytes, c.inPackets, c.inErrors, c.inDropped, 0, 0, 0, 0,  //
                                           c.outBytes, c.outPackets, c.outErrors, c.outDropped, 0, 0, 0, 0});
  // The empty prefix list lets any interface name through, and the lambda supplies the link speed,
  // so no real device is asked. The time is passed in too, which makes the rates independent of
  // how fast the test runs.
  auto samples = sys::ParseNetDev(
      text, {}, [&](const std::string&) { return speedMbps; }, at);
  // A failed assertion here returns from store() only; the calling test goes on and fails at its
  // own checks.
  ASSERT_EQ(samples.size(), 1u);
  StoreIfStats(std::move(samples));
}

// The values NetMetrics reports for one interface, as (metric, value).
std::vector<std::pair<std::string, double>> reported(const std::string& iface) {
  std::vector<std::pair<std::string, double>> out;
  auto values = NetMetrics();
  // A collector without a result looks the same to the caller as an interface without lines: both
  // give an empty vector.
  if (!values) return out;
  for (const auto& v : *values) {
    if (v.tags() != "iface=" + iface) continue;
    EXPECT_EQ(v.metrictype(), "gauge");
    out.emplace_back(v.metric(), v.value());
  }
  return out;
}

const Clock::time_point kT0 = Clock::time_point(seconds(1700000000));

TEST(NetMetricsTest, RatesBetweenTheTwoNewestSamples) {
  store("rate0", {1000, 100, 0, 0, 2000, 200, 0, 0}, kT0, 1000);
  EXPECT_TRUE(reported("rate0").empty()) << "one sample is not reported";
  // With a single sample there is nothing to subtract, and the difference is 0 rather than the
  // counter's own value.
  EXPECT_EQ(NetDelta("rate0", NetInBytes), 0);

  // 10.9 s later: 125,000,000 bytes more on a 1000 Mb/s link is 9.2 % of it;
  // 7 drops among 9 packets are 77 % (integer quotient).
  store("rate0", {125001000, 109, 20, 7, 2600, 230, 5, 6}, kT0 + seconds(10) + std::chrono::milliseconds(900), 1000);
  // Rates are rounded to one decimal, which is why they can be compared exactly: 9 packets in 10.9
  // s are 0.826 and give 0.8, 20 errors are 1.83 and give 1.8. The order of the lines is part of
  // the expectation.
  const std::vector<std::pair<std::string, double>> want = {
      {"sys.host.net.in.bytes", 11467889.9},   {"sys.host.net.out.bytes", 55},
      {"sys.host.net.in.packets", 0.8},        {"sys.host.net.out.packets", 2.8},
      {"sys.host.net.in.errors", 1.8},         {"sys.host.net.out.errors", 0.5},
      {"sys.host.net.in.dropped", 7},  // a count over the interval, not a rate
      {"sys.host.net.out.dropped", 6},         {"sys.host.net.in.percent", 9.2},
      {"sys.host.net.out.percent", 0},  // 4.8e-6 % rounds to 0.0
      {"sys.host.net.in.dropped.percent", 77}, {"sys.host.net.out.dropped.percent", 20},
  };
  EXPECT_EQ(reported("rate0"), want);
  // The time difference is in milliseconds: 10 s and 900 ms give 10900.
  EXPECT_EQ(NetDelta("rate0", NetTS), 10900);
  EXPECT_EQ(NetDelta("rate0", NetInDropped), 7);
  EXPECT_EQ(NetDelta("no-such-iface", NetInBytes), 0);

  // The gauges hold the unrounded figures, so they are compared with the quotient itself:
  // 125,000,000 bytes in 10.9 s are 1000/10.9 Mb/s, which is 100/10.9 percent of a 1000 Mb/s link.
  auto& host = define::Host();
  EXPECT_DOUBLE_EQ(host.net_in_bytes->WithLabelValues({"rate0"}).Get(), 125000000 / 10.9);
  EXPECT_DOUBLE_EQ(host.net_out_bytes->WithLabelValues({"rate0"}).Get(), 600 / 10.9);
  EXPECT_NEAR(host.net_in_percent->WithLabelValues({"rate0"}).Get(), 100 / 10.9, 1e-9);
}

TEST(NetMetricsTest, DropsAreCountsAndTheirPercentIsIntegral) {
  // 6,000 bytes over 60 s is 100 per second, but 6 drops stay 6.
  store("drop0", {0, 10, 0, 0, 0, 10, 0, 0}, kT0);
  store("drop0", {6000, 10, 0, 6, 0, 10, 0, 0}, kT0 + seconds(60));
  auto got = reported("drop0");
  // The indexes below rely on the fixed order of the twelve lines: 0 is the received byte rate, 6
  // the received drops, 8 and 9 the link percentages, 10 the received drop percentage.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[0], (std::pair<std::string, double>{"sys.host.net.in.bytes", 100}));
  EXPECT_EQ(got[6], (std::pair<std::string, double>{"sys.host.net.in.dropped", 6}));
  // No packets over the interval: the drop percentage is 0, not a division by zero.
  EXPECT_EQ(got[10], (std::pair<std::string, double>{"sys.host.net.in.dropped.percent", 0}));
}

TEST(NetMetricsTest, VentInterfacesGetNoPercentValuesButTheirGauges) {
  store("vent9", {0, 1, 0, 0, 0, 1, 0, 0}, kT0, 1000);
  store("vent9", {125000000, 2, 0, 0, 0, 2, 0, 0}, kT0 + seconds(10), 1000);
  auto got = reported("vent9");
  ASSERT_EQ(got.size(), 10u);
  for (const auto& [metric, value] : got) {
    EXPECT_NE(metric, "sys.host.net.in.percent");
    EXPECT_NE(metric, "sys.host.net.out.percent");
  }
  // With the two link percentages left out, the drop percentage moves up from index 10 to 8.
  EXPECT_EQ(got[8].first, "sys.host.net.in.dropped.percent");
  // 125,000,000 bytes in 10 s are 100 Mb/s, a tenth of the 1000 Mb/s link.
  EXPECT_DOUBLE_EQ(define::Host().net_in_percent->WithLabelValues({"vent9"}).Get(), 10);
}

TEST(NetMetricsTest, ZeroLinkSpeedGivesZeroPercent) {
  store("zero0", {0, 1, 0, 0, 0, 1, 0, 0}, kT0, 0);
  store("zero0", {125000000, 2, 0, 0, 125000000, 2, 0, 0}, kT0 + seconds(10), 0);
  auto got = reported("zero0");
  ASSERT_EQ(got.size(), 12u);
  // A speed of 0 must not be used as a divisor; the lines are still reported, with the value 0.
  EXPECT_EQ(got[8], (std::pair<std::string, double>{"sys.host.net.in.percent", 0}));
  EXPECT_EQ(got[9], (std::pair<std::string, double>{"sys.host.net.out.percent", 0}));
}

TEST(NetMetricsTest, CounterGoingDownGivesNegativeDifferences) {
  // An interface re-created between samples: the differences are signed, not
  // wrapped into huge unsigned numbers.
  store("reset0", {5000, 50, 0, 4, 0, 1, 0, 0}, kT0);
  store("reset0", {2000, 41, 0, 1, 0, 1, 0, 0}, kT0 + seconds(10));
  auto got = reported("reset0");
  ASSERT_EQ(got.size(), 12u);
  // 2000 - 5000 bytes over 10 s are -300 per second.
  EXPECT_EQ(got[0], (std::pair<std::string, double>{"sys.host.net.in.bytes", -300}));
  EXPECT_EQ(got[6], (std::pair<std::string, double>{"sys.host.net.in.dropped", -3}));
  EXPECT_EQ(got[10], (std::pair<std::string, double>{"sys.host.net.in.dropped.percent", 33}));  // -300 / -9
}

TEST(NetMetricsTest, SamplesWithinHalfASecondAreNotReported) {
  store("fast0", {0, 1, 0, 0, 0, 1, 0, 0}, kT0);
  // One millisecond below the limit; the 500 ms case of the next test is the shortest gap that is
  // reported.
  store("fast0", {100, 2, 0, 0, 0, 2, 0, 0}, kT0 + std::chrono::milliseconds(499));
  EXPECT_TRUE(reported("fast0").empty());
}

TEST(NetMetricsTest, RatesDivideByTheTimeBetweenTheSamples) {
  // Whatever the time between the refreshes: one that ran early or late, or
  // one that waited for a late pass.
  struct Case {
    std::chrono::milliseconds gap;
    double inBytes;  // 6,000 bytes over the gap
  };
  const Case cases[] = {
      {std::chrono::milliseconds(500), 12000}, {std::chrono::milliseconds(999), 6006},
      {std::chrono::milliseconds(1000), 6000}, {std::chrono::milliseconds(1900), 3157.9},
      {std::chrono::milliseconds(4000), 1500}, {std::chrono::milliseconds(60000), 100},
  };
  for (const Case& c : cases) {
    // Both samples are stored anew for each case, which pushes those of the previous case out of
    // the two-slot history. The first one is older than the last sample of the case before, and
    // that does no harm because nothing is reported between the two stores.
    store("gap0", {0, 1, 0, 0, 0, 1, 0, 0}, kT0);
    store("gap0", {6000, 2, 0, 0, 0, 2, 0, 0}, kT0 + c.gap);
    const auto got = reported("gap0");
    ASSERT_EQ(got.size(), 12u) << c.gap.count();
    EXPECT_EQ(got[0], (std::pair<std::string, double>{"sys.host.net.in.bytes", c.inBytes})) << c.gap.count();
  }
}

// The iface labels of one host gauge family.
std::set<std::string> gaugeIfaces(const common::metrics::GaugeVec& gauge) {
  std::vector<common::metrics::Family> families;
  gauge.Collect(families);
  std::set<std::string> out;
  for (const auto& family : families) {
    // The interface name is the value of the first label; at() throws if a sample has no labels.
    for (const auto& sample : family.samples) out.insert(sample.labels.at(0).second);
  }
  return out;
}

TEST(NetMetricsTest, DisappearedInterfaceIsDroppedAtTheNextRefresh) {
  store("gone0", {0, 1, 0, 0, 0, 1, 0, 0}, kT0);
  store("gone0", {600, 2, 0, 0, 0, 2, 0, 0}, kT0 + seconds(60));
  ASSERT_EQ(reported("gone0").size(), 12u);
  EXPECT_TRUE(gaugeIfaces(*define::Host().net_in_bytes).contains("gone0"));

  // other0 has only one sample, yet storing it is enough to remove gone0 from the table and from
  // all four gauge families. Otherwise a host with short-lived interfaces would gather stale
  // series without end.
  store("other0", {0, 1, 0, 0, 0, 1, 0, 0}, kT0 + seconds(120));  // gone0 is no longer listed
  EXPECT_TRUE(reported("gone0").empty());
  EXPECT_FALSE(ifaceStatsMap.Copy().contains("gone0"));
  EXPECT_TRUE(ifaceStatsMap.Copy().contains("other0"));
  auto& host = define::Host();
  for (const auto* gauge : {&host.net_in_bytes, &host.net_out_bytes, &host.net_in_percent, &host.net_out_percent}) {
    EXPECT_FALSE(gaugeIfaces(**gauge).contains("gone0"));
  }
}

// Runs `command` with the shell; its exit status.
int shell(const std::string& command) { return std::system(command.c_str()); }

// Interfaces that come and go, as a container host's veth pairs do, in a
// network namespace that the test makes, so that the host's own network is
// never touched. The work runs on a thread of its own that enters the
// namespace; the commands it starts inherit it.
TEST(UpdateIfStatsTest, ChurnOfTwoHundredInterfacesLeavesTheTableAtItsSize) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and interfaces take root";
  // The process id keeps test runs that overlap on one host from using the same namespace and
  // batch file.
  const std::string ns = "agent_net_test_" + std::to_string(::getpid());
  if (shell("ip netns add " + ns) != 0) GTEST_SKIP() << "ip netns add failed";
  config::SetConfig(config::GlobalConfig{});  // every interface
  constexpr int kPairs = 100;                 // 200 interfaces
  const std::string batch = ::testing::TempDir() + ns + ".batch";
  // setns moves only the calling thread, while /proc/self follows the main thread, which stays in
  // the host's namespace. thread-self makes the worker read the counters of the namespace it
  // entered.
  const sys::HostRoots paths{.proc = "/proc/thread-self"};
  auto tableSize = [] { return ifaceStatsMap.Copy().size(); };
  auto runBatch = [&](const std::function<std::string(int)>& lines) {
    std::ofstream out(batch);
    for (int i = 0; i < kPairs; ++i) out << lines(i);
    // Closing flushes the lines to disk before ip reads the file.
    out.close();
    return shell("ip -batch " + batch);
  };

  // A failed ASSERT inside the lambda ends only the lambda, so the join and the cleanup after it
  // still run.
  std::thread inside([&] {
    const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsFd, 0);
    ASSERT_EQ(::setns(nsFd, CLONE_NEWNET), 0);
    ::close(nsFd);

    ASSERT_TRUE(UpdateIfStats(paths).has_value());
    // Taken after an update, so entries left by earlier tests are already gone and the size counts
    // only what the new namespace had from the start.
    const size_t start = tableSize();

    ASSERT_EQ(runBatch([](int i) {
                return fmt::format("link add ca{0} type veth peer name cb{0}\nlink set ca{0} up\nlink set cb{0} up\n",
                                   i);
              }),
              0);
    // One frame into each pair makes both ends carry traffic (idle interfaces are not sampled).
    const int packet = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(packet, 0);
    // The first six bytes are the destination, the broadcast address, and are copied into the
    // socket address below; elements without an initializer are zero.
    unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x88, 0xb5};
    for (int i = 0; i < kPairs; ++i) {
      sockaddr_ll to{};
      to.sll_family = AF_PACKET;
      to.sll_ifindex = static_cast<int>(::if_nametoindex(("ca" + std::to_string(i)).c_str()));
      to.sll_halen = 6;
      std::memcpy(to.sll_addr, frame, 6);
      // A frame sent on ca counts as transmitted there and as received on its peer cb, so one send
      // per pair is enough.
      ASSERT_EQ(::sendto(packet, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sizeof frame))
          << "ca" << i;
    }
    ::close(packet);

    ASSERT_TRUE(UpdateIfStats(paths).has_value());
    std::this_thread::sleep_for(seconds(1));  // a rate needs samples half a second apart
    ASSERT_TRUE(UpdateIfStats(paths).has_value());
    EXPECT_EQ(tableSize(), start + 2 * kPairs);
    EXPECT_FALSE(reported("cb7").empty());
    EXPECT_TRUE(gaugeIfaces(*define::Host().net_in_bytes).contains("cb7"));

    // Deleting one end of a veth pair removes its peer as well, so 100 deletions take away all 200
    // interfaces.
    ASSERT_EQ(runBatch([](int i) { return fmt::format("link del ca{}\n", i); }), 0);
    ASSERT_TRUE(UpdateIfStats(paths).has_value());
    EXPECT_EQ(tableSize(), start);
    EXPECT_TRUE(reported("cb7").empty());
    EXPECT_FALSE(gaugeIfaces(*define::Host().net_in_bytes).contains("cb7"));
  });
  // The thread uses locals of this test by reference and must end before they do; the namespace is
  // deleted only after its work is over.
  inside.join();
  shell("ip netns del " + ns);
  std::remove(batch.c_str());
}

TEST(UpdateIfStatsTest, SamplesOnlyConfiguredPrefixesAndKeepsHistoryOnError) {
  config::GlobalConfig record;
  record.collector.ifaceprefix = {"eth"};
  config::SetConfig(record);

  ASSERT_TRUE(UpdateIfStats(kFixture).has_value());
  // Reading the same fixture twice fills the second history slot, which is checked through index 1
  // below.
  ASSERT_TRUE(UpdateIfStats(kFixture).has_value());
  const IfStatHistory::Table table = ifaceStatsMap.Copy();
  EXPECT_FALSE(table.contains("lo"));
  EXPECT_FALSE(table.contains("vent3"));
  ASSERT_TRUE(table.contains("eth0.100"));
  ASSERT_TRUE(table.contains("eth0"));
  EXPECT_TRUE(table.at("eth0")[1] != nullptr);

  // Holding the pointer keeps the sample alive, so an equal address after the failed update proves
  // that the very same sample is still the newest one.
  const std::shared_ptr<const sys::NetIf> newest = table.at("eth0")[0];
  EXPECT_FALSE(UpdateIfStats(NoCounters()).has_value());
  EXPECT_EQ(ifaceStatsMap.Find("eth0")[0], newest);
  config::SetConfig(config::GlobalConfig{});
}

TEST(NetMetricsTest, UpdatesAndCollectionsRunConcurrently) {
  // Neighbouring stores carry different names, so entries are added and removed while the main
  // thread collects.
  std::thread writer([] {
    for (int i = 0; i < 300; ++i)
      store("conc" + std::to_string(i % 7), {i, i + 1, 0, 0, i, i + 1, 0, 0}, kT0 + seconds(i));
  });
  for (int i = 0; i < 300; ++i) {
    if (auto values = NetMetrics()) {
      for (const auto& v : *values) EXPECT_FALSE(v.tags().empty());
    }
  }
  writer.join();
}

TEST(NetSmokeTest, RealProc) {
  // An empty prefix list selects every interface, so the check does not depend on the names this
  // machine uses.
  auto samples = sys::NetIfs({});
  ASSERT_TRUE(samples.has_value()) << samples.error().text();
  for (const auto& s : *samples) {
    EXPECT_FALSE(s.Iface.empty());
    EXPECT_EQ(s.TotalBytes, s.InBytes + s.OutBytes);  // an idle or down interface may count nothing at all
  }
  EXPECT_TRUE(UpdateIfStats().has_value());
}

}  // namespace
}  // namespace agent::funcs
