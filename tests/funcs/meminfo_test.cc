/*
 * Checks the memory and load average collectors against fixture files, then once against the
 * running machine. Each fixture test builds a host whose proc file is swapped for a chosen one,
 * runs the collector, and compares both the returned list, in order, and the gauges that the same
 * call set. The gauges belong to the whole process and keep their last value, so the test that
 * expects them to be absent has to run before any successful memory collection.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/metrics.h"
#include "define/host_gauges.h"
#include "funcs/loadavg.h"
#include "funcs/meminfo.h"
#include "support/host_tree.h"
#include "toolkits/sys/meminfo.h"

namespace agent {
namespace {

const std::string kDir = AGENT_FIXTURES "/proc/meminfo/";
const sys::HostRoots kHost = sys::HostRoots::Under(AGENT_FIXTURES "/host");

struct Expected {
  std::string metric;
  double value;
};

// Order counts, since element i is compared with element i. The size assertion keeps the indexing
// in range, but as a fatal assertion inside a helper it leaves only this function, and the calling
// test goes on.
void ExpectValues(const std::vector<MetricValue>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].metric);
    EXPECT_EQ(got[i].metric(), want[i].metric);
    EXPECT_DOUBLE_EQ(got[i].value(), want[i].value);
    EXPECT_EQ(got[i].metrictype(), "gauge");
    EXPECT_EQ(got[i].tags(), "");
  }
}

double Gauge(const std::shared_ptr<common::metrics::GaugeVec>& gauge) { return gauge->WithLabelValues({}).Get(); }

// Declared first: the memory gauges must be absent until a collection succeeds.
TEST(MemMetricsTest, GaugesAppearOnMetricsPageAfterFirstSuccess) {
  auto& registry = common::metrics::DefaultRegistry();
  // The search text is also the start of sys_host_memory_used_percent, so finding nothing rules
  // out both series.
  EXPECT_EQ(registry.Expose().find("sys_host_memory_used"), std::string::npos);

  EXPECT_FALSE(funcs::MemMetrics(testing_::HostTree().With("proc/meminfo", kDir + "missing")));
  EXPECT_EQ(registry.Expose().find("sys_host_memory_used"), std::string::npos);

  ASSERT_TRUE(funcs::MemMetrics(testing_::HostTree().With("proc/meminfo", kDir + "meminfo")));
  std::string page = registry.Expose();
  // The newline in each expected text pins the whole number: 29.7 must end there, so an unrounded
  // 29.67 would not match.
  for (const char* line : {"sys_host_memory_used 2418864\n", "sys_host_memory_free 5734012\n",
                           "sys_host_memory_used_percent 29.7\n", "sys_host_memory_free_percent 70.3\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
  // A second success registers nothing twice.
  ASSERT_TRUE(funcs::MemMetrics(testing_::HostTree().With("proc/meminfo", kDir + "meminfo")));
}

TEST(MemMetricsTest, ValuesInOrder) {
  struct Case {
    std::string file;
    std::vector<Expected> want;
  };
  // Percentages are shares of used plus free, to one decimal. In the first case 5734012 / 8152876
  // is 0.7033, giving 70.3 free and 29.7 used; in the second 2943840 / 4045408 is 0.7277, giving
  // 72.8.
  const Case cases[] = {
      {"meminfo",  // 8 GiB host: used + free is MemTotal
       {{"sys.host.memory.used", 2418864},
        {"sys.host.memory.free", 5734012},
        {"sys.host.memory.swap.used", 524288},
        {"sys.host.memory.swap.free", 1572860},
        {"sys.host.memory.free.percent", 70.3},
        {"sys.host.memory.used.percent", 29.7},
        {"sys.host.memory.swap.free.percent", 75.0},
        {"sys.host.memory.swap.used.percent", 25.0}}},
      {"meminfo-no-available",  // free = MemFree + Buffers + Cached; no swap
       {{"sys.host.memory.used", 1101568},
        {"sys.host.memory.free", 2943840},
        {"sys.host.memory.swap.used", 0},
        {"sys.host.memory.swap.free", 0},
        {"sys.host.memory.free.percent", 72.8},
        {"sys.host.memory.used.percent", 27.2},
        {"sys.host.memory.swap.free.percent", 0},
        {"sys.host.memory.swap.used.percent", 0}}},
      {"meminfo-truncated",  // no MemTotal: nothing used, percentages 0
       {{"sys.host.memory.used", 0},
        {"sys.host.memory.free", 5734012},
        {"sys.host.memory.swap.used", 2097148},
        {"sys.host.memory.swap.free", 0},
        {"sys.host.memory.free.percent", 0},
        {"sys.host.memory.used.percent", 0},
        {"sys.host.memory.swap.free.percent", 0},
        {"sys.host.memory.swap.used.percent", 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = funcs::MemMetrics(testing_::HostTree().With("proc/meminfo", kDir + c.file));
    ASSERT_TRUE(got);
    ExpectValues(*got, c.want);
    auto& host = define::Host();
    // The indexes follow the order of the want lists, where free percent (4) comes before used
    // percent (5). Values differ between the cases, so each pass also shows that the gauges are
    // overwritten.
    EXPECT_EQ(Gauge(host.memory_used), c.want[0].value);
    EXPECT_EQ(Gauge(host.memory_free), c.want[1].value);
    EXPECT_EQ(Gauge(host.memory_free_percent), c.want[4].value);
    EXPECT_EQ(Gauge(host.memory_used_percent), c.want[5].value);
  }
}

TEST(LoadAvgMetricsTest, ValuesAndGauges) {
  auto got = funcs::LoadAvgMetrics(kHost);
  ASSERT_TRUE(got);
  ExpectValues(*got, {{"sys.host.loadavg1min", 0.5}, {"sys.host.loadavg5min", 0.6}, {"sys.host.loadavg15min", 0.6}});
  // The gauges keep the averages as read.
  auto& host = define::Host();
  // The returned values are rounded and these are not: 0.52 is reported as 0.5, while 0.58 and
  // 0.59 both become 0.6.
  EXPECT_EQ(Gauge(host.loadavg1min), 0.52);
  EXPECT_EQ(Gauge(host.loadavg5min), 0.58);
  EXPECT_EQ(Gauge(host.loadavg15min), 0.59);

  EXPECT_FALSE(funcs::LoadAvgMetrics(testing_::HostTree().With("proc/loadavg", kDir + "missing")));
  // This file exists but holds no load averages, so unparsable content must fail just as a missing
  // file does.
  EXPECT_FALSE(funcs::LoadAvgMetrics(testing_::HostTree().With("proc/loadavg", kDir + "meminfo")));
}

// Live figures change from run to run, so only the counts, some names and lower bounds are
// checked.
TEST(MemLoadSmokeTest, RealProc) {
  auto mem = sys::MemInfo();
  ASSERT_TRUE(mem) << mem.error().text();
  EXPECT_GT(mem->MemTotal, 0u);

  auto memValues = funcs::MemMetrics();
  ASSERT_TRUE(memValues);
  ASSERT_EQ(memValues->size(), 8u);
  EXPECT_EQ((*memValues)[0].metric(), "sys.host.memory.used");
  EXPECT_EQ((*memValues)[7].metric(), "sys.host.memory.swap.used.percent");
  for (const auto& value : *memValues) {
    EXPECT_GE(value.value(), 0) << value.metric();
  }

  auto loadValues = funcs::LoadAvgMetrics();
  ASSERT_TRUE(loadValues);
  ASSERT_EQ(loadValues->size(), 3u);
  EXPECT_EQ((*loadValues)[2].metric(), "sys.host.loadavg15min");
}

}  // namespace
}  // namespace agent
