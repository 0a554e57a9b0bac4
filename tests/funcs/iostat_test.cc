/*
 * Checks how two snapshots of a disk's counters become rates, an await time and a busy percentage.
 * Samples enter a process-wide table, either straight through updateDiskStats or from a diskstats
 * file through UpdateDiskStats, and the table keeps the newest and the previous sample of a
 * device. IOStatsMetrics turns such a pair into eight values, filtered by the device lists in the
 * global configuration, while related figures are read back from the host gauges. Table,
 * configuration and gauges outlive a single test, so the fixture resets the first two, and the
 * gauge tests use device names that the other tests do not.
 */
#include "funcs/iostat.h"

#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.h"
#include "config/config.h"
#include "define/host_gauges.h"
#include "support/host_tree.h"
#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/kernel_release.h"

namespace agent::funcs {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;

const sys::HostRoots kRealHost;

// A fixed moment on the monotonic clock, in the middle of a second, plus `ms`.
std::chrono::steady_clock::time_point At(int64_t ms) {
  // The base is 1,000,000.3 s, so At(0) lies 300 ms into a second and code that cut times to whole
  // seconds would show up as wrong windows. Differences stay exact: At(2500) - At(0) is 2500 ms.
  // Negative offsets such as At(-5000) still give a valid time.
  return std::chrono::steady_clock::time_point(milliseconds(1'000'000'300 + ms));
}

// Tests of the history and the collector start from an empty table, with the
// device lists set by each test.
class DiskHistoryTest : public testing::Test {
 protected:
  // The white list "." matches any non-empty name, so tests that do not care about filtering see
  // all their devices. One test also calls this directly to start afresh for each case.
  void SetUp() override {
    diskStatsMap.Clear();
    SetLists({"."}, {});
  }
  void TearDown() override { config::SetConfig({}); }

  // Replaces the whole global configuration, so settings other than the two lists go back to their
  // defaults.
  static void SetLists(std::vector<std::string> white, std::vector<std::string> black) {
    config::GlobalConfig cfg;
    cfg.collector.diskstats.deviceName.whitelist = std::move(white);
    cfg.collector.diskstats.deviceName.blacklist = std::move(black);
    config::SetConfig(std::move(cfg));
  }

  // The tag string must match exactly, so "sda" does not pick up "sda1". A missing value records a
  // failure without ending the test, and the -1 returned then cannot be mistaken for a real rate,
  // as those are not negative.
  static double ValueOf(const std::vector<MetricValue>& values, std::string_view metric, std::string_view device) {
    for (const auto& v : values) {
      if (v.metric() == metric && v.tags() == "device=" + std::string(device)) return v.value();
    }
    ADD_FAILURE() << "no " << metric << " for " << device;
    return -1;
  }
};

TEST_F(DiskHistoryTest, EightValuesPerDeviceAndTheGauges) {
  updateDiskStats({{.Device = "sdz",
                    .ReadRequests = 100,
                    .ReadMerged = 10,
                    .ReadSectors = 5000,
                    .MsecRead = 300,
                    .WriteRequests = 200,
                    .WriteMerged = 20,
                    .WriteSectors = 9000,
                    .MsecWrite = 500,
                    .MsecTotal = 1000,
                    .Taken = At(0)}});
  // The counters are running totals, so only the differences to the first sample matter. The
  // uneven steps and the 2.5 s window give each metric a distinct result, which would expose two
  // swapped fields.
  updateDiskStats({{.Device = "sdz",
                    .ReadRequests = 140,    // +40
                    .ReadMerged = 17,       // +7
                    .ReadSectors = 6001,    // +1001
                    .MsecRead = 380,        // +80
                    .WriteRequests = 260,   // +60
                    .WriteMerged = 31,      // +11
                    .WriteSectors = 13001,  // +4001
                    .MsecWrite = 720,       // +220
                    .MsecTotal = 1500,      // +500
                    .Taken = At(2500)}});

  auto values = IOStatsMetrics();
  ASSERT_TRUE(values);
  std::vector<std::string> metrics;
  for (const auto& v : *values) {
    metrics.push_back(v.metric());
    EXPECT_EQ(v.tags(), "device=sdz");
    EXPECT_EQ(v.metrictype(), "gauge");
  }
  // ElementsAre also fixes the order, and the values below are compared by position, so this list
  // tells which number belongs to which metric.
  EXPECT_THAT(metrics,
              ElementsAre("sys.host.disk.io.read.bytes", "sys.host.disk.io.write.bytes",
                          "sys.host.disk.io.read.requests", "sys.host.disk.io.write.requests", "sys.host.disk.io.await",
                          "sys.host.disk.io.rrqm.requests", "sys.host.disk.io.wrqm.requests", "sys.host.disk.io.util"));
  std::vector<double> got;
  for (const auto& v : *values) got.push_back(v.value());
  // The doubles can be compared exactly because the metrics are rounded to one decimal.
  EXPECT_THAT(got, ElementsAre(205004.8,  // 1001 / 2.5 * 512
                               819404.8,  // 4001 / 2.5 * 512
                               16.0,      // 40 / 2.5
                               24.0,      // 60 / 2.5
                               1.2,       // (80 + 220) / (40 + 60) = 3 ms per request, / 2.5
                               2.8,       // 7 / 2.5
                               4.4,       // 11 / 2.5
                               20.0));    // 500 of 2500 ms

  auto& host = define::Host();
  // The request gauges hold the plain difference between the samples, 40 reads, while the metric
  // of the same name reports 40 / 2.5 = 16 per second.
  EXPECT_EQ(host.disk_io_read_requests->WithLabelValues({"sdz"}).Get(), 40.0);  // not per second
  EXPECT_EQ(host.disk_io_write_requests->WithLabelValues({"sdz"}).Get(), 60.0);
  EXPECT_EQ(host.disk_io_util->WithLabelValues({"sdz"}).Get(), 20.0);
  // Compared with a tolerance of a few units in the last place, since the order of the
  // multiplication and division can change the last bits.
  EXPECT_DOUBLE_EQ(host.disk_io_read_bytes->WithLabelValues({"sdz"}).Get(), 1001 / 2.5 * 512);
  EXPECT_DOUBLE_EQ(host.disk_io_Write_bytes->WithLabelValues({"sdz"}).Get(), 4001 / 2.5 * 512);
}

TEST_F(DiskHistoryTest, RatesUtilAndAwaitEdges) {
  struct Case {
    std::string name;
    int64_t windowMs;
    // Device and Taken are filled in by the loop, from a fixed name and from windowMs.
    sys::DiskStats older, newer;  // counters only
    std::string_view metric;
    double want;
  };
  // Sectors count 512 bytes and results are rounded to one decimal: 6000 * 512 / 0.999 =
  // 3075075.075 becomes 3075075.1, and 40 / 1.9 = 21.05 becomes 21.1. Busy time of 1200 ms in a
  // 1000 ms window would be 120 % and is capped at 100. With no new requests await is 0 rather
  // than a division by zero. A counter that fell adds 0 by itself and leaves the others in use, as
  // in the last case, where 50 lost writes do not disturb the 4 reads.
  const Case cases[] = {
      {"1000 sectors in 1 s", 1000, {.ReadSectors = 0}, {.ReadSectors = 1000}, "sys.host.disk.io.read.bytes", 512000},
      // Over the time between the samples, whatever it is: a refresh that ran
      // early or late, or one that waited for a late pass.
      {"6000 sectors in 0.5 s", 500, {}, {.ReadSectors = 6000}, "sys.host.disk.io.read.bytes", 6144000},
      {"6000 sectors in 0.999 s", 999, {}, {.ReadSectors = 6000}, "sys.host.disk.io.read.bytes", 3075075.1},
      {"6000 sectors in 1 s", 1000, {}, {.ReadSectors = 6000}, "sys.host.disk.io.read.bytes", 3072000},
      {"6000 sectors in 1.9 s", 1900, {}, {.ReadSectors = 6000}, "sys.host.disk.io.read.bytes", 1616842.1},
      {"6000 sectors in 1 s, 3 s late", 4000, {}, {.ReadSectors = 6000}, "sys.host.disk.io.read.bytes", 768000},
      {"6000 sectors in 60 s", 60000, {}, {.ReadSectors = 6000}, "sys.host.disk.io.read.bytes", 51200},
      {"40 writes in 1.9 s", 1900, {}, {.WriteRequests = 40}, "sys.host.disk.io.write.requests", 21.1},
      {"busy longer than the window", 1000, {.MsecTotal = 0}, {.MsecTotal = 1200}, "sys.host.disk.io.util", 100},
      {"busy the whole window", 1000, {.MsecTotal = 0}, {.MsecTotal = 1000}, "sys.host.disk.io.util", 100},
      {"busy a third", 3000, {.MsecTotal = 0}, {.MsecTotal = 1000}, "sys.host.disk.io.util", 33.3},
      {"no requests", 1000, {.MsecRead = 5}, {.MsecRead = 90}, "sys.host.disk.io.await", 0},
      // Counters that went down (device re-attached) give 0, not a wrapped difference.
      {"read sectors went down", 1000, {.ReadSectors = 9000}, {.ReadSectors = 10}, "sys.host.disk.io.read.bytes", 0},
      {"busy time went down", 1000, {.MsecTotal = 800}, {.MsecTotal = 10}, "sys.host.disk.io.util", 0},
      {"requests went down",
       1000,
       {.MsecRead = 10, .WriteRequests = 50},
       {.ReadRequests = 4, .MsecRead = 90, .WriteRequests = 0},
       "sys.host.disk.io.await",
       20},  // 80 ms over 4 reads
  };
  for (const auto& c : cases) {
    // Each case starts again at At(0). Without clearing the table, the newer sample of the case
    // before would still be there and the older sample of this one would be ignored as out of
    // date.
    SetUp();
    auto older = c.older;
    auto newer = c.newer;
    older.Device = newer.Device = "sdq";
    // Both samples get the same extra read, so the difference is unchanged and "no requests" still
    // means a difference of 0.
    older.ReadRequests += 1;  // keep the request counters apart from the others
    newer.ReadRequests += 1;
    older.Taken = At(0);
    newer.Taken = At(c.windowMs);
    updateDiskStats({older});
    updateDiskStats({newer});
    auto values = IOStatsMetrics();
    ASSERT_TRUE(values) << c.name;
    EXPECT_EQ(ValueOf(*values, c.metric, "sdq"), c.want) << c.name;
  }
}

TEST_F(DiskHistoryTest, DeviceNeedsTwoSamplesHalfASecondApart) {
  updateDiskStats({{.Device = "sda", .ReadSectors = 1, .Taken = At(0)}});
  EXPECT_FALSE(IOStatsMetrics()) << "a single sample";

  // Within half a second the entry is left alone.
  updateDiskStats({{.Device = "sda", .ReadSectors = 2, .Taken = At(499)}});
  // The table is a copy, so it has to be fetched again after each update. Index 0 is the newest
  // sample and index 1 the one before it; the first check guards the dereference that follows.
  auto table = GetDiskStats();
  ASSERT_TRUE(table["sda"][0]);
  EXPECT_EQ(table["sda"][0]->ReadSectors, 1u);
  EXPECT_FALSE(table["sda"][1]);
  EXPECT_FALSE(IOStatsMetrics());

  // Exactly 500 ms is enough: the limit is inclusive. The distance is taken from the stored sample
  // at 0, not from the ignored one at 499, otherwise frequent reads could keep a window from ever
  // forming.
  updateDiskStats({{.Device = "sda", .ReadSectors = 3, .Taken = At(500)}});
  table = GetDiskStats();
  EXPECT_EQ(table["sda"][0]->ReadSectors, 3u);
  EXPECT_EQ(table["sda"][1]->ReadSectors, 1u);
  EXPECT_TRUE(IOStatsMetrics());

  // A sample stamped before the newest gives no window either.
  updateDiskStats({{.Device = "sda", .ReadSectors = 4, .Taken = At(-5000)}});
  // At(-5000) is 5500 ms away from the newest sample at 500, far more than the minimum, so it is
  // the direction of time that rules it out.
  EXPECT_EQ(GetDiskStats()["sda"][0]->ReadSectors, 3u);
}

TEST_F(DiskHistoryTest, RemovedDiskLeavesTheTableOthersKeepReporting) {
  // Two rounds 1000 ms apart give all three devices a full pair before one disappears.
  for (int64_t ms : {0, 1000}) {
    updateDiskStats(
        {{.Device = "sda", .Taken = At(ms)}, {.Device = "sdb", .Taken = At(ms)}, {.Device = "sdc", .Taken = At(ms)}});
  }
  // sdb is removed; sda is read twice within half a second (left as it was).
  updateDiskStats({{.Device = "sda", .Taken = At(1400)}, {.Device = "sdc", .Taken = At(2000)}});

  // sdb is missing from the last batch and is dropped. The sda sample comes 400 ms after the
  // stored one, too early to be kept, yet its presence is enough to hold the device in the table.
  // The sdc sample comes 1000 ms later, so its pair moves on by one.
  auto table = GetDiskStats();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.contains("sdb"));
  EXPECT_EQ(table["sda"][0]->Taken, At(1000));
  EXPECT_EQ(table["sda"][1]->Taken, At(0));
  EXPECT_EQ(table["sdc"][0]->Taken, At(2000));
  EXPECT_EQ(table["sdc"][1]->Taken, At(1000));

  // The untouched pair of sda still spans 0 to 1000 ms and is reported again, which gives 2
  // devices * 8 values.
  auto values = IOStatsMetrics();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 16u);  // sda and sdc, without a gap
}

TEST_F(DiskHistoryTest, DeviceLists) {
  struct Case {
    std::vector<std::string> white, black;
    std::vector<std::string> tags;
  };
  // The black list wins over the white list: sda1 matches "^sd" but also "[0-9]$" and is left out.
  // An invalid pattern does not spoil the valid ones beside it, so "^dm-" still selects dm-0
  // although "(" cannot be compiled.
  const Case cases[] = {
      {{}, {}, {}},  // an empty white list reports nothing
      {{"^sd"}, {}, {"device=sda", "device=sda1"}},
      {{"^sd"}, {"[0-9]$"}, {"device=sda"}},
      {{"da"}, {}, {"device=sda", "device=sda1"}},  // searched anywhere in the name
      {{"(", "^dm-"}, {"["}, {"device=dm-0"}},      // invalid patterns are skipped
  };
  // The table is filled once for all cases, because the lists are applied when the values are
  // reported and not when samples are stored.
  for (int64_t ms : {0, 1000}) {
    updateDiskStats(
        {{.Device = "sda", .Taken = At(ms)}, {.Device = "sda1", .Taken = At(ms)}, {.Device = "dm-0", .Taken = At(ms)}});
  }
  for (const auto& c : cases) {
    SetLists(c.white, c.black);
    auto values = IOStatsMetrics();
    std::vector<std::string> tags;
    for (const auto& v : values.value_or(std::vector<MetricValue>{})) {
      // Picking one of the eight metrics leaves each device in the list once.
      if (v.metric() == "sys.host.disk.io.util") tags.push_back(v.tags());
    }
    // When no device passes the lists the result is empty as an optional, not a vector without
    // elements.
    EXPECT_EQ(values.has_value(), !c.tags.empty());
    EXPECT_EQ(tags, c.tags);
  }
}

// The devices that a gauge family exposes.
std::set<std::string> exposedDevices(const define::GaugeVec& gauge) {
  // Collect appends to the vector. The first label of a sample carries the device name, and at()
  // throws if a sample has no labels.
  std::vector<common::metrics::Family> families;
  gauge.Collect(families);
  std::set<std::string> out;
  for (const auto& family : families) {
    for (const auto& sample : family.samples) out.insert(sample.labels.at(0).second);
  }
  return out;
}

// A /proc/diskstats of kernel 5.10 with one line per device, every counter `n`.
std::string diskstatsText(const std::vector<std::string>& devices, int n) {
  // The minor number grows by 16 per device, as for whole SCSI disks. For n = 1 the first line is
  // "8 0 sdx" followed by seventeen times " 1".
  std::string text;
  for (size_t i = 0; i < devices.size(); ++i) {
    text += fmt::format("8 {} {}", i * 16, devices[i]);
    for (int column = 0; column < 17; ++column) text += fmt::format(" {}", n);
    text += "\n";
  }
  return text;
}

TEST_F(DiskHistoryTest, GaugesOfAVanishedOrUnlistedDeviceAreRemoved) {
  // The release must agree with the seventeen counters per line that diskstatsText writes.
  sys::SetReleaseVersion("5.10.0");
  testing_::HostTree host;
  auto& gauges = define::Host();
  const std::vector<define::GaugeVec*> families = {gauges.disk_io_read_requests.get(),
                                                   gauges.disk_io_write_requests.get(), gauges.disk_io_util.get(),
                                                   gauges.disk_io_read_bytes.get(), gauges.disk_io_Write_bytes.get()};
  // One collection round. The counter value is ms / 1000 + 1, so it rises by 1 with each round: 1
  // at 0 ms, 2 at 1000 ms. A failed assertion leaves only this lambda, not the test.
  auto pass = [&](const std::vector<std::string>& devices, int64_t ms) {
    host.Write("proc/diskstats", diskstatsText(devices, static_cast<int>(ms / 1000 + 1)));
    ASSERT_TRUE(UpdateDiskStats(host.Roots(), At(ms)));
    (void)IOStatsMetrics();
  };
  // Counts the families that show the device, so 5 means present in all of them and 0 means fully
  // removed.
  auto exposed = [&](const std::string& device) {
    size_t count = 0;
    for (const auto* family : families) count += exposedDevices(*family).count(device);
    return count;
  };

  // Two rounds are needed, since one sample gives no window to report.
  pass({"sdx", "sdy", "vdz"}, 0);
  pass({"sdx", "sdy", "vdz"}, 1000);
  EXPECT_EQ(exposed("sdx"), 5u);
  EXPECT_EQ(exposed("sdy"), 5u);

  pass({"sdw", "sdx", "vdz"}, 2000);  // sdy is gone, sdw came: as many devices as before
  // The number of devices stays at three, so a cleanup that merely compared table sizes would keep
  // the gauges of sdy.
  EXPECT_EQ(exposed("sdx"), 5u);
  EXPECT_EQ(exposed("sdy"), 0u);
  EXPECT_FALSE(GetDiskStats().contains("sdy"));

  SetLists({"^sd"}, {});  // vdz is still there, no longer listed
  // Changing the lists does not touch the gauges by itself; vdz goes away with the next round.
  EXPECT_EQ(exposed("vdz"), 5u);
  pass({"sdw", "sdx", "vdz"}, 3000);
  EXPECT_EQ(exposed("sdx"), 5u);
  // By now sdw has samples at 2000 and 3000 ms, its first complete pair.
  EXPECT_EQ(exposed("sdw"), 5u);
  EXPECT_EQ(exposed("vdz"), 0u);
}

TEST_F(DiskHistoryTest, UpdateFromTheRealFile) {
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  // The layout of the file depends on the running kernel, so its own release is set before the
  // file is parsed.
  sys::SetReleaseVersion(uts.release);
  if (!common::file::IsExist(kRealHost.Proc("diskstats"))) GTEST_SKIP() << "no /proc/diskstats here";
  ASSERT_TRUE(UpdateDiskStats());
  auto values = IOStatsMetrics();  // one sample per device: nothing to report yet
  EXPECT_FALSE(values);
  // The table was cleared in SetUp, so a single read can fill only the first slot of each pair.
  for (const auto& [name, pair] : GetDiskStats()) {
    EXPECT_TRUE(pair[0]) << name;
    EXPECT_FALSE(pair[1]) << name;
  }
}

TEST_F(DiskHistoryTest, CollectorsAndCacheReadWhileTheHistoryUpdates) {
  // Declared before the thread that captures them by reference, and the thread is joined before
  // they go out of scope.
  std::atomic<bool> stop{false};
  std::atomic<bool> reading{false};  // the writer starts once the readers run
  std::thread writer([&] {
    while (!reading) std::this_thread::yield();
    for (int64_t i = 0; i < 300; ++i) {
      // Steps of 1000 ms make each sda sample count. sdb comes with every third batch only, so it
      // is added and dropped again and again and the table changes size under the readers.
      std::vector<sys::DiskStats> samples = {{.Device = "sda", .ReadSectors = uint64_t(i), .Taken = At(i * 1000)}};
      if (i % 3 == 0) samples.push_back({.Device = "sdb", .Taken = At(i * 1000)});
      updateDiskStats(std::move(samples));
    }
    stop = true;
  });
  size_t reads = 0;
  do {
    auto values = IOStatsMetrics();
    if (values) {
      // A value set must hold whole devices; a remainder would mean that a device was seen half
      // updated.
      EXPECT_EQ(values->size() % 8, 0u);
    }
    EXPECT_LE(GetDiskStats().size(), 2u);
    ++reads;
    // Set after the first read, so the writer cannot finish before the reading side has begun.
    reading = true;
  } while (!stop);
  writer.join();
  EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace agent::funcs
