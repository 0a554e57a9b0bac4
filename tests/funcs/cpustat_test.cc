#include "funcs/cpustat.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "define/host_gauges.h"
#include "funcs/cpuhistory.h"
#include "toolkits/sys/proc_stat.h"

namespace agent::funcs {
namespace {

using sys::CpuUsage;
using sys::ProcStat;

// Each test starts from an empty history.
class CpuStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_lock lock(psLock);
    procStatHistory = {};
  }

  // A snapshot from "name total idle iowait softirq user" rows; the rest of
  // Total is put in System.
  static ProcStat Snapshot(
      std::initializer_list<std::tuple<const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>> rows) {
    ProcStat stat;
    for (auto [name, total, idle, iowait, softirq, user] : rows) {
      stat.Cpus[name] = CpuUsage{.User = user,
                                 .System = total - idle - iowait - softirq - user,
                                 .Idle = idle,
                                 .Iowait = iowait,
                                 .SoftIrq = softirq,
                                 .Total = total};
    }
    return stat;
  }

  // metric name and tag → value.
  static std::map<std::string, double> ByKey(const std::vector<MetricValue>& values) {
    std::map<std::string, double> out;
    for (const auto& v : values) out[v.metric() + "|" + v.tags()] = v.value();
    return out;
  }
};

TEST_F(CpuStatTest, EmptyListUntilTwoSnapshots) {
  EXPECT_FALSE(CpuPrepared());
  auto values = CpuMetrics();
  ASSERT_TRUE(values.has_value());
  EXPECT_TRUE(values->empty());

  updateCpuStat(Snapshot({{"cpu", 100, 50, 0, 0, 0}}));
  EXPECT_FALSE(CpuPrepared());
  EXPECT_TRUE(CpuMetrics()->empty());

  updateCpuStat(Snapshot({{"cpu", 200, 100, 0, 0, 0}}));
  EXPECT_TRUE(CpuPrepared());
  EXPECT_EQ(CpuMetrics()->size(), 10u + 4u);
}

TEST_F(CpuStatTest, ValuesPerCpuAndSoftIrqCounts) {
  updateCpuStat(Snapshot({{"cpu", 1000, 500, 0, 0, 0},
                          {"cpu0", 1000, 500, 0, 0, 0},
                          {"cpu1", 1000, 500, 0, 0, 0},
                          {"cpu2", 1000, 500, 0, 0, 0}}));
  // Over 200 ticks: cpu0 softirq exactly 50 %, cpu1 90 %, cpu2 49.5 %; the
  // all-CPU line at 100 % is never counted.
  updateCpuStat(Snapshot({{"cpu", 1200, 500, 0, 200, 0},
                          {"cpu0", 1200, 520, 30, 100, 10},
                          {"cpu1", 1200, 510, 0, 180, 0},
                          {"cpu2", 1200, 501, 0, 99, 0}}));
  auto values = CpuMetrics();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 10u * (3 + 1) + 4);

  // Ten per CPU in a fixed order, all gauges with one tag; then the counts.
  const char* const order[] = {"usage", "iowait", "irq", "softirq", "idle", "user", "nice", "system", "steal", "guest"};
  for (size_t cpu = 0; cpu < 4; ++cpu) {
    for (size_t i = 0; i < 10; ++i) {
      const auto& v = (*values)[cpu * 10 + i];
      EXPECT_EQ(v.metric(), fmt::format("sys.host.cpu.{}", order[i]));
      EXPECT_EQ(v.metrictype(), "gauge");
      EXPECT_EQ(v.tags(), (*values)[cpu * 10].tags());
    }
  }
  auto got = ByKey(*values);
  EXPECT_EQ(got["sys.host.cpu.usage|cpu=cpu0"], 90.0);  // iowait counts as busy
  EXPECT_EQ(got["sys.host.cpu.idle|cpu=cpu0"], 10.0);
  EXPECT_EQ(got["sys.host.cpu.iowait|cpu=cpu0"], 15.0);
  EXPECT_EQ(got["sys.host.cpu.softirq|cpu=cpu0"], 50.0);
  EXPECT_EQ(got["sys.host.cpu.user|cpu=cpu0"], 5.0);
  EXPECT_EQ(got["sys.host.cpu.system|cpu=cpu0"], 20.0);
  EXPECT_EQ(got["sys.host.cpu.softirq|cpu=cpu"], 100.0);
  EXPECT_EQ(got["sys.host.cpu.softirq|cpu=cpu2"], 49.5);
  EXPECT_EQ(got["sys.host.cpu.softirq.higher50|"], 2.0);
  EXPECT_EQ(got["sys.host.cpu.softirq.higher70|"], 1.0);
  EXPECT_EQ(got["sys.host.cpu.softirq.higher85|"], 1.0);
  EXPECT_EQ(got["sys.host.cpu.softirq.higher90|"], 1.0);
  EXPECT_EQ(values->back().metric(), "sys.host.cpu.softirq.higher90");
  EXPECT_EQ(values->back().tags(), "");

  EXPECT_EQ(define::Host().cpu_softirq->WithLabelValues({"cpu1"}).Get(), 90.0);
  EXPECT_EQ(define::Host().cpu_usage->WithLabelValues({"cpu0"}).Get(), 90.0);
}

TEST_F(CpuStatTest, UnchangedTotalRepeatsPreviousWindow) {
  updateCpuStat(Snapshot({{"cpu0", 1000, 500, 0, 0, 0}, {"cpu1", 1000, 500, 0, 0, 0}}));
  updateCpuStat(Snapshot({{"cpu0", 1100, 575, 0, 0, 0}, {"cpu1", 1100, 550, 0, 0, 0}}));
  // cpu0 ticked no more; cpu1 did.
  updateCpuStat(Snapshot({{"cpu0", 1100, 575, 0, 0, 0}, {"cpu1", 1200, 600, 0, 0, 0}}));
  EXPECT_EQ(cpuIdleUsage("cpu0"), 75.0);
  EXPECT_EQ(cpuIdleUsage("cpu1"), 50.0);
  updateCpuStat(Snapshot({{"cpu0", 1100, 575, 0, 0, 0}, {"cpu1", 1300, 700, 0, 0, 0}}));
  EXPECT_EQ(cpuIdleUsage("cpu0"), 75.0);
  EXPECT_EQ(cpuIdleUsage("cpu1"), 100.0);
  EXPECT_EQ(CpuMetrics()->size(), 10u * 2 + 4);
}

TEST_F(CpuStatTest, CountersGoingDown) {
  updateCpuStat(Snapshot({{"cpu0", 1000, 500, 100, 0, 100}}));
  updateCpuStat(Snapshot({{"cpu0", 1100, 550, 90, 0, 90}}));
  EXPECT_EQ(cpuIowait("cpu0"), 0.0);  // guarded, with a warning
  EXPECT_GT(cpuUser("cpu0"), 1e15);   // not guarded: the difference wraps
}

TEST_F(CpuStatTest, NanAndHotPluggedCpusAreLeftOut) {
  // Only two updates: the substitution does not run yet, so cpu0's window is
  // empty (0/0). cpu2 came online with the newest snapshot.
  updateCpuStat(Snapshot({{"cpu", 2000, 1000, 0, 0, 0}, {"cpu0", 1000, 500, 0, 0, 0}, {"cpu1", 1000, 500, 0, 0, 0}}));
  updateCpuStat(Snapshot({{"cpu", 2100, 1050, 0, 0, 0},
                          {"cpu0", 1000, 500, 0, 0, 0},
                          {"cpu1", 1100, 550, 0, 60, 0},
                          {"cpu2", 50, 25, 0, 0, 0}}));
  EXPECT_TRUE(std::isnan(cpuUsage("cpu0")));
  EXPECT_TRUE(std::isnan(cpuUsage("cpu2")));
  auto got = ByKey(*CpuMetrics());
  EXPECT_EQ(got.size(), 10u * 2 + 4);
  EXPECT_FALSE(got.contains("sys.host.cpu.usage|cpu=cpu0"));
  EXPECT_FALSE(got.contains("sys.host.cpu.usage|cpu=cpu2"));
  EXPECT_EQ(got["sys.host.cpu.softirq.higher50|"], 1.0);

  // A hot-plugged CPU whose first two samples are equal keeps waiting for a
  // distinct one; then it is reported.
  updateCpuStat(Snapshot({{"cpu1", 1200, 600, 0, 0, 0}, {"cpu2", 50, 25, 0, 0, 0}}));
  EXPECT_TRUE(std::isnan(cpuUsage("cpu2")));
  updateCpuStat(Snapshot({{"cpu1", 1300, 650, 0, 0, 0}, {"cpu2", 150, 50, 0, 0, 0}}));
  EXPECT_EQ(cpuIdleUsage("cpu2"), 25.0);
}

TEST_F(CpuStatTest, GetProcStatsCopiesAndJson) {
  EXPECT_EQ(ProcStatsJson(GetProcStats()), "[null,null]");
  ProcStat stat = sys::ParseProcStat("cpu1 1 2 3 4 5 6 7 8 9 10\ncpu0 1\nctxt 5\nprocesses 6\n");
  updateCpuStat(stat);
  auto copy = GetProcStats();
  ASSERT_TRUE(copy[0]);
  EXPECT_EQ(*copy[0], stat);
  EXPECT_FALSE(copy[1]);
  EXPECT_EQ(ProcStatsJson(copy),
            R"([{"Cpus":{"cpu0":{"User":1,"Nice":0,"System":0,"Idle":0,"Iowait":0,"Irq":0,"SoftIrq":0,"Steal":0,)"
            R"("Guest":0,"Total":1},"cpu1":{"User":1,"Nice":2,"System":3,"Idle":4,"Iowait":5,"Irq":6,"SoftIrq":7,)"
            R"("Steal":8,"Guest":9,"Total":55}},"Ctxt":5,"Processes":6,"ProcsRunning":0,"ProcsBlocked":0},null])");
}

TEST_F(CpuStatTest, ConcurrentUpdatesAndCollection) {
  // Totals that repeat make the substitution write into slot 0 while the
  // collector and the cache copy read it.
  std::jthread writer([] {
    for (uint64_t i = 0; i < 2000; ++i) {
      updateCpuStat(
          Snapshot({{"cpu", 1000 + i / 3 * 10, 500 + i, 0, 0, 0}, {"cpu0", 1000 + i / 2 * 10, 500, 0, 0, 0}}));
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto values = CpuMetrics();
    ASSERT_TRUE(values);
    if (!values->empty()) {  // empty before the second update
      EXPECT_EQ(values->size() % 10, 4u);
    }
    GetProcStats();
  }
}

TEST_F(CpuStatTest, SmokeOnThisMachine) {
  ASSERT_TRUE(UpdateCpuStat());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(UpdateCpuStat());
  auto values = CpuMetrics();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size() % 10, 4u);
  for (const auto& v : *values) EXPECT_TRUE(v.metric().starts_with("sys.host.cpu.")) << v.metric();
}

}  // namespace
}  // namespace agent::funcs
