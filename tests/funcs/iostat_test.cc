#include "funcs/iostat.h"

#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.h"
#include "config/config.h"
#include "define/host_gauges.h"
#include "toolkits/sys/diskstats.h"
#include "toolkits/sys/kernel_release.h"

namespace agent::funcs {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;

const sys::HostRoots kRealHost;

// A fixed moment in the middle of a second, plus `ms`.
std::chrono::system_clock::time_point At(int64_t ms) {
  return std::chrono::system_clock::time_point(milliseconds(1'700'000'000'300 + ms));
}

// Tests of the history and the collector start from an empty table, with the
// device lists set by each test.
class DiskHistoryTest : public testing::Test {
 protected:
  void SetUp() override {
    std::unique_lock lock(dsLock);
    diskStatsMap.clear();
    diskStatsMapTemp.clear();
    lock.unlock();
    SetLists({"."}, {});
  }
  void TearDown() override { config::SetConfig({}); }

  static void SetLists(std::vector<std::string> white, std::vector<std::string> black) {
    config::GlobalConfig cfg;
    cfg.collector.diskstats.deviceName.whitelist = std::move(white);
    cfg.collector.diskstats.deviceName.blacklist = std::move(black);
    config::SetConfig(std::move(cfg));
  }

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
                    .TS = At(0)}});
  updateDiskStats({{.Device = "sdz",
                    .ReadRequests = 140,     // +40
                    .ReadMerged = 17,        // +7
                    .ReadSectors = 6001,     // +1001
                    .MsecRead = 380,         // +80
                    .WriteRequests = 260,    // +60
                    .WriteMerged = 31,       // +11
                    .WriteSectors = 13001,   // +4001
                    .MsecWrite = 720,        // +220
                    .MsecTotal = 1500,       // +500
                    .TS = At(2500)}});

  auto values = IOStatsMetrics();
  ASSERT_TRUE(values);
  std::vector<std::string> metrics;
  for (const auto& v : *values) {
    metrics.push_back(v.metric());
    EXPECT_EQ(v.tags(), "device=sdz");
    EXPECT_EQ(v.metrictype(), "gauge");
  }
  EXPECT_THAT(metrics, ElementsAre("sys.host.disk.io.read.bytes", "sys.host.disk.io.write.bytes",
                                   "sys.host.disk.io.read.requests", "sys.host.disk.io.write.requests",
                                   "sys.host.disk.io.await", "sys.host.disk.io.rrqm.requests",
                                   "sys.host.disk.io.wrqm.requests", "sys.host.disk.io.util"));
  // Whole seconds: 2.5 s counts as 2, and each quotient is whole.
  std::vector<double> got;
  for (const auto& v : *values) got.push_back(v.value());
  EXPECT_THAT(got, ElementsAre(256000.0,   // 1001 / 2 * 512
                               1024000.0,  // 4001 / 2 * 512
                               20.0,       // 40 / 2
                               30.0,       // 60 / 2
                               1.0,        // (80 + 220) / (40 + 60) = 3 ms per request, / 2
                               3.0,        // 7 / 2
                               5.0,        // 11 / 2
                               20.0));     // 500 of 2500 ms

  auto& host = define::Host();
  EXPECT_EQ(host.disk_io_read_requests->WithLabelValues({"sdz"}).Get(), 40.0);  // not per second
  EXPECT_EQ(host.disk_io_write_requests->WithLabelValues({"sdz"}).Get(), 60.0);
  EXPECT_EQ(host.disk_io_util->WithLabelValues({"sdz"}).Get(), 20.0);
  EXPECT_EQ(host.disk_io_read_bytes->WithLabelValues({"sdz"}).Get(), 256000.0);
  EXPECT_EQ(host.disk_io_Write_bytes->WithLabelValues({"sdz"}).Get(), 1024000.0);
}

TEST_F(DiskHistoryTest, RatesUtilAndAwaitEdges) {
  struct Case {
    std::string name;
    int64_t windowMs;
    sys::DiskStats older, newer;  // counters only
    std::string_view metric;
    double want;
  };
  const Case cases[] = {
      {"1000 sectors in 1 s", 1000, {.ReadSectors = 0}, {.ReadSectors = 1000}, "sys.host.disk.io.read.bytes", 512000},
      {"busy longer than the window", 1000, {.MsecTotal = 0}, {.MsecTotal = 1200}, "sys.host.disk.io.util", 100},
      {"busy the whole window", 1000, {.MsecTotal = 0}, {.MsecTotal = 1000}, "sys.host.disk.io.util", 100},
      {"busy a third", 3000, {.MsecTotal = 0}, {.MsecTotal = 1000}, "sys.host.disk.io.util", 33.3},
      {"no requests", 1000, {.MsecRead = 5}, {.MsecRead = 90}, "sys.host.disk.io.await", 0},
      // Counters that went down (device re-attached) give 0, not a wrapped difference.
      {"read sectors went down", 1000, {.ReadSectors = 9000}, {.ReadSectors = 10}, "sys.host.disk.io.read.bytes", 0},
      {"busy time went down", 1000, {.MsecTotal = 800}, {.MsecTotal = 10}, "sys.host.disk.io.util", 0},
      {"requests went down", 1000,
       {.MsecRead = 10, .WriteRequests = 50}, {.ReadRequests = 4, .MsecRead = 90, .WriteRequests = 0},
       "sys.host.disk.io.await", 20},  // 80 ms over 4 reads
  };
  for (const auto& c : cases) {
    SetUp();
    auto older = c.older;
    auto newer = c.newer;
    older.Device = newer.Device = "sdq";
    older.ReadRequests += 1;  // keep the request counters apart from the others
    newer.ReadRequests += 1;
    older.TS = At(0);
    newer.TS = At(c.windowMs);
    updateDiskStats({older});
    updateDiskStats({newer});
    auto values = IOStatsMetrics();
    ASSERT_TRUE(values) << c.name;
    EXPECT_EQ(ValueOf(*values, c.metric, "sdq"), c.want) << c.name;
  }
}

TEST_F(DiskHistoryTest, DeviceNeedsTwoSamplesAWholeSecondApart) {
  updateDiskStats({{.Device = "sda", .ReadSectors = 1, .TS = At(0)}});
  EXPECT_FALSE(IOStatsMetrics()) << "a single sample";

  // Within the same second the entry is left alone.
  updateDiskStats({{.Device = "sda", .ReadSectors = 2, .TS = At(600)}});
  auto table = GetDiskStats();
  ASSERT_TRUE(table["sda"][0]);
  EXPECT_EQ(table["sda"][0]->ReadSectors, 1u);
  EXPECT_FALSE(table["sda"][1]);

  // The next second shifts, but 999 ms is no whole second.
  updateDiskStats({{.Device = "sda", .ReadSectors = 3, .TS = At(999)}});
  table = GetDiskStats();
  EXPECT_EQ(table["sda"][0]->ReadSectors, 3u);
  EXPECT_EQ(table["sda"][1]->ReadSectors, 1u);
  EXPECT_FALSE(IOStatsMetrics());

  // A clock set back gives no window either.
  updateDiskStats({{.Device = "sda", .ReadSectors = 4, .TS = At(-5000)}});
  EXPECT_FALSE(IOStatsMetrics());
}

TEST_F(DiskHistoryTest, RemovedDiskLeavesTheTableOthersKeepReporting) {
  updateDiskStats({{.Device = "sda", .TS = At(0)}, {.Device = "sdb", .TS = At(0)}, {.Device = "sdc", .TS = At(0)}});
  updateDiskStats({{.Device = "sda", .TS = At(1000)}, {.Device = "sdb", .TS = At(1000)}, {.Device = "sdc", .TS = At(1000)}});
  // sdb is removed; sda is read twice within one second (left as it was).
  updateDiskStats({{.Device = "sda", .TS = At(1500)}, {.Device = "sdc", .TS = At(2000)}});

  auto table = GetDiskStats();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.contains("sdb"));
  EXPECT_EQ(table["sda"][0]->TS, At(1000));
  EXPECT_EQ(table["sda"][1]->TS, At(0));
  EXPECT_EQ(table["sdc"][0]->TS, At(2000));
  EXPECT_EQ(table["sdc"][1]->TS, At(1000));
  {
    std::shared_lock lock(dsLock);
    EXPECT_TRUE(diskStatsMapTemp.empty());
  }

  auto values = IOStatsMetrics();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 16u);  // sda and sdc, without a gap
}

TEST_F(DiskHistoryTest, DeviceLists) {
  struct Case {
    std::vector<std::string> white, black;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {{}, {}, {}},  // an empty white list reports nothing
      {{"^sd"}, {}, {"device=sda", "device=sda1"}},
      {{"^sd"}, {"[0-9]$"}, {"device=sda"}},
      {{"da"}, {}, {"device=sda", "device=sda1"}},  // searched anywhere in the name
      {{"(", "^dm-"}, {"["}, {"device=dm-0"}},       // invalid patterns are skipped
  };
  for (int64_t ms : {0, 1000}) {
    updateDiskStats({{.Device = "sda", .TS = At(ms)}, {.Device = "sda1", .TS = At(ms)}, {.Device = "dm-0", .TS = At(ms)}});
  }
  for (const auto& c : cases) {
    SetLists(c.white, c.black);
    auto values = IOStatsMetrics();
    std::vector<std::string> tags;
    for (const auto& v : values.value_or(std::vector<MetricValue>{})) {
      if (v.metric() == "sys.host.disk.io.util") tags.push_back(v.tags());
    }
    EXPECT_EQ(values.has_value(), !c.tags.empty());
    EXPECT_EQ(tags, c.tags);
  }
}

TEST_F(DiskHistoryTest, UpdateFromTheRealFile) {
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  sys::SetReleaseVersion(uts.release);
  if (!common::file::IsExist(kRealHost.Proc("diskstats"))) GTEST_SKIP() << "no /proc/diskstats here";
  ASSERT_TRUE(UpdateDiskStats());
  auto values = IOStatsMetrics();  // one sample per device: nothing to report yet
  EXPECT_FALSE(values);
  for (const auto& [name, pair] : GetDiskStats()) {
    EXPECT_TRUE(pair[0]) << name;
    EXPECT_FALSE(pair[1]) << name;
  }
}

TEST_F(DiskHistoryTest, CollectorsAndCacheReadWhileTheHistoryUpdates) {
  std::atomic<bool> stop{false};
  std::atomic<bool> reading{false};  // the writer starts once the readers run
  std::thread writer([&] {
    while (!reading) std::this_thread::yield();
    for (int64_t i = 0; i < 300; ++i) {
      std::vector<sys::DiskStats> samples = {{.Device = "sda", .ReadSectors = uint64_t(i), .TS = At(i * 1000)}};
      if (i % 3 == 0) samples.push_back({.Device = "sdb", .TS = At(i * 1000)});
      updateDiskStats(std::move(samples));
    }
    stop = true;
  });
  size_t reads = 0;
  do {
    auto values = IOStatsMetrics();
    if (values) {
      EXPECT_EQ(values->size() % 8, 0u);
    }
    EXPECT_LE(GetDiskStats().size(), 2u);
    ++reads;
    reading = true;
  } while (!stop);
  writer.join();
  EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace agent::funcs
