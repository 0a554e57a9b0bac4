#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/metrics.h"
#include "define/host_gauges.h"
#include "funcs/loadavg.h"
#include "funcs/meminfo.h"
#include "toolkits/sys/loadavg.h"
#include "toolkits/sys/meminfo.h"
#include "support/host_tree.h"

namespace agent {
namespace {

const std::string kDir = AGENT_FIXTURES "/proc/meminfo/";
const sys::HostRoots kHost = sys::HostRoots::Under(AGENT_FIXTURES "/host");

// A host whose <proc>/`name` is the loose fixture `file` of kDir; without
// that file when there is no such fixture ("missing").
sys::HostRoots With(const testing_::HostTree& tree, const std::string& name, const std::string& file) {
  if (file != "missing") tree.Copy("proc/" + name, kDir + file);
  return tree.Roots();
}

struct Expected {
  std::string metric;
  double value;
};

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
  EXPECT_EQ(registry.Expose().find("sys_host_memory_used"), std::string::npos);

  EXPECT_FALSE(funcs::MemMetrics(With(testing_::HostTree(), "meminfo", "missing")));
  EXPECT_EQ(registry.Expose().find("sys_host_memory_used"), std::string::npos);

  ASSERT_TRUE(funcs::MemMetrics(With(testing_::HostTree(), "meminfo", "meminfo")));
  std::string page = registry.Expose();
  for (const char* line : {"sys_host_memory_used 2418864\n", "sys_host_memory_free 5734012\n",
                           "sys_host_memory_used_percent 29.7\n", "sys_host_memory_free_percent 70.3\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
  ASSERT_TRUE(funcs::MemMetrics(With(testing_::HostTree(), "meminfo", "meminfo")));  // a second success registers nothing twice
}

TEST(MemInfoTest, ParsesWantedLinesOnly) {
  struct Case {
    std::string file;
    sys::Mem want;
  };
  const Case cases[] = {
      {"meminfo", {.Buffers = 318220, .Cached = 4551704, .MemTotal = 8152876, .MemFree = 721344,
                   .MemAvailable = 5734012, .SwapTotal = 2097148, .SwapUsed = 524288, .SwapFree = 1572860}},
      {"meminfo-no-available", {.Buffers = 201340, .Cached = 1830200, .MemTotal = 4045408, .MemFree = 912300}},
      // MemTotal without unit, a malformed MemFree and a SwapFree cut short are ignored.
      {"meminfo-truncated", {.Buffers = 318220, .Cached = 4551704, .MemAvailable = 5734012, .SwapTotal = 2097148,
                             .SwapUsed = 2097148}},
      // Binary noise, signs, overflow and extra fields: only the tab-separated Buffers line counts.
      {"meminfo-garbage", {.Buffers = 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = sys::MemInfo(With(testing_::HostTree(), "meminfo", c.file));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Buffers, c.want.Buffers);
    EXPECT_EQ(got->Cached, c.want.Cached);
    EXPECT_EQ(got->MemTotal, c.want.MemTotal);
    EXPECT_EQ(got->MemFree, c.want.MemFree);
    EXPECT_EQ(got->MemAvailable, c.want.MemAvailable);
    EXPECT_EQ(got->SwapTotal, c.want.SwapTotal);
    EXPECT_EQ(got->SwapUsed, c.want.SwapUsed);
    EXPECT_EQ(got->SwapFree, c.want.SwapFree);
  }

  EXPECT_EQ(sys::ParseMemInfo("").MemTotal, 0u);
  // More free than total swap is garbage: no use rather than a wrapped figure.
  EXPECT_EQ(sys::ParseMemInfo("SwapTotal: 10 kB\nSwapFree: 20 kB\n").SwapUsed, 0u);
  EXPECT_FALSE(sys::MemInfo(With(testing_::HostTree(), "meminfo", "missing")));
}

TEST(MemMetricsTest, ValuesInOrder) {
  struct Case {
    std::string file;
    std::vector<Expected> want;
  };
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
    auto got = funcs::MemMetrics(With(testing_::HostTree(), "meminfo", c.file));
    ASSERT_TRUE(got);
    ExpectValues(*got, c.want);
    auto& host = define::Host();
    EXPECT_EQ(Gauge(host.memory_used), c.want[0].value);
    EXPECT_EQ(Gauge(host.memory_free), c.want[1].value);
    EXPECT_EQ(Gauge(host.memory_free_percent), c.want[4].value);
    EXPECT_EQ(Gauge(host.memory_used_percent), c.want[5].value);
  }
}

TEST(LoadAvgTest, ParsesFirstThreeFields) {
  auto load = sys::ParseLoadAvg("0.52 0.58 0.59 2/1187 3519876\n");
  ASSERT_TRUE(load) << load.error().text();
  EXPECT_DOUBLE_EQ(load->Avg1min, 0.52);
  EXPECT_DOUBLE_EQ(load->Avg5min, 0.58);
  EXPECT_DOUBLE_EQ(load->Avg15min, 0.59);

  load = sys::ParseLoadAvg("  12.00\t3.5   101.25");  // exactly three fields, odd spacing
  ASSERT_TRUE(load) << load.error().text();
  EXPECT_DOUBLE_EQ(load->Avg15min, 101.25);

  struct Bad {
    std::string text;
    std::string error;
  };
  const Bad bad[] = {
      {"", "loadavg: too few fields"},
      {"0.52 0.58\n", "loadavg: too few fields"},
      {"0.52 0.5x 0.59 2/1187 1", "loadavg: parsing \"0.5x\": invalid syntax"},
      {"\x01\xff garbage", "loadavg: parsing \"\x01\xff\": invalid syntax"},
      {"1e999 1 1", "loadavg: parsing \"1e999\": value out of range"},
  };
  for (const auto& b : bad) {
    auto got = sys::ParseLoadAvg(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().text(), b.error);
  }
}

TEST(LoadAvgMetricsTest, ValuesAndGauges) {
  auto got = funcs::LoadAvgMetrics(kHost);
  ASSERT_TRUE(got);
  ExpectValues(*got, {{"sys.host.loadavg1min", 0.5}, {"sys.host.loadavg5min", 0.6}, {"sys.host.loadavg15min", 0.6}});
  // The gauges keep the averages as read.
  auto& host = define::Host();
  EXPECT_EQ(Gauge(host.loadavg1min), 0.52);
  EXPECT_EQ(Gauge(host.loadavg5min), 0.58);
  EXPECT_EQ(Gauge(host.loadavg15min), 0.59);

  EXPECT_FALSE(funcs::LoadAvgMetrics(With(testing_::HostTree(), "loadavg", "missing")));
  EXPECT_FALSE(funcs::LoadAvgMetrics(With(testing_::HostTree(), "loadavg", "meminfo")));
}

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
