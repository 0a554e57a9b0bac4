#include "cron/collector.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache.h"
#include "common/scheduler.h"
#include "common/task.h"
#include "config/config.h"
#include "define/counters.h"
#include "funcs/ifstat.h"
#include "support/host_tree.h"
#include "support/manual_clock.h"
#include "talvern/log/log.h"

namespace agent::cron {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

int64_t UnixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

MetricValue Value(const std::string& metric) {
  MetricValue value;
  value.set_metric(metric);
  value.set_value(1.5);
  return value;
}

CollectorFunc Returning(const std::string& name, CollectorResult result) {
  return {name, [result] { return result; }};
}

// A collector that yields one value while the test runs and an empty list
// afterwards, since the group tasks it runs in never end.
struct CountingCollector {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);

  CollectorFunc Func(const std::string& name) const {
    return {name, [calls = calls, active = active]() -> CollectorResult {
              ++*calls;
              if (!*active) return std::vector<MetricValue>{};
              return std::vector<MetricValue>{Value("counted")};
            }};
  }
  ~CountingCollector() { *active = false; }
};

// A scheduler on a clock that moves only when the test says so.
struct FakeClock {
  FakeClock() { time.Set(common::Scheduler::Clock::time_point() + 1000h); }
  common::Scheduler::Clock::time_point now() const { return time.Now(); }

  std::optional<common::Scheduler::Clock::time_point> RunAt(common::Scheduler::Clock::time_point at) {
    time.Set(at);
    return scheduler.RunDue();
  }

  // Collect on this scheduler, whose first second passes on this clock.
  void Collect() {
    std::thread collect([this] { cron::Collect(scheduler); });
    EXPECT_TRUE(time.AwaitIdle(1)) << "the second before the groups are scheduled";
    time.Advance(1s);
    collect.join();
  }

  testing_::ManualClock time;
  common::Scheduler scheduler{time};
};

class CollectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Nothing consumes this queue: the tests take the values themselves.
    cache::InitReceiveDataCache(10000);
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("collector_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    log::InitLogger(dir_.string(), "collector_", ".log", 50, "DEBUG");
    Configure([](config::GlobalConfig&) {});
    while (cache::ReceiveDataCache().QueueLength() > 0) cache::ReceiveDataCache().Take();
  }

  void TearDown() override {
    log::Flush();
    fs::remove_all(dir_);
  }

  static void Configure(const std::function<void(config::GlobalConfig&)>& change) {
    config::GlobalConfig record;
    record.ip = "10.1.2.3";
    record.transfer.enabled = true;
    change(record);
    config::SetConfig(record);
  }

  // The next `n` values of the receive queue, waiting a few seconds at most.
  static std::vector<MetricValue> TakeValues(size_t n) {
    std::vector<MetricValue> values;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (values.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (cache::ReceiveDataCache().QueueLength() == 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      values.push_back(std::move(*cache::ReceiveDataCache().Take().value));
    }
    return values;
  }

  std::string FileLog() const {
    log::Flush();
    std::stringstream text;
    for (const auto& entry : fs::directory_iterator(dir_)) text << std::ifstream(entry.path()).rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(CollectorTest, OneRunStampsEveryValueWithTheTickAndQueuesThemInOrder) {
  const std::vector<CollectorFunc> fns = {
      Returning("agent/funcs.First", std::vector<MetricValue>{Value("a"), Value("b")}),
      Returning("agent/funcs.Broken", std::nullopt),
      Returning("agent/funcs.Quiet", std::vector<MetricValue>{}),
      Returning("agent/funcs.Last", std::vector<MetricValue>{Value("c")}),
  };
  // A tick well before the run: the stamp is the tick, not the time each collector ran.
  const auto tick = system_clock::now() - 100s;
  const int64_t producedBefore = define::BuiltInProcesNum;
  const auto before = system_clock::now();
  collectOnce(7, fns, tick);

  const auto values = TakeValues(3);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(cache::ReceiveDataCache().QueueLength(), 0);
  const char* metrics[] = {"a", "b", "c"};
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].metric(), metrics[i]);
    EXPECT_EQ(values[i].endpoint(), "10.1.2.3");
    EXPECT_EQ(values[i].timestamp(), UnixSeconds(tick));
    EXPECT_EQ(values[i].frequency(), 7);
  }
  EXPECT_EQ(define::BuiltInProcesNum - producedBefore, 3);
  EXPECT_GE(define::LastUploadTime, UnixSeconds(before));
  // Measured from the tick.
  EXPECT_GE(define::BuiltInCurrentLatency, 100000);
  EXPECT_GE(define::BuiltInMaxLatency, define::BuiltInCurrentLatency.load());

  const std::string text = FileLog();
  EXPECT_THAT(text, HasSubstr("[ERROR][cron][collect] items is nil, func name: agent/funcs.Broken\n"));
  EXPECT_THAT(text, HasSubstr("[INFO][cron][collect] items length is 0, func name: agent/funcs.Quiet\n"));
}

TEST_F(CollectorTest, AnEmptyRunQueuesNothingAndKeepsLastUploadTime) {
  define::LastUploadTime = 42;
  collectOnce(60, {Returning("agent/funcs.Quiet", std::vector<MetricValue>{})}, system_clock::now());
  EXPECT_EQ(define::LastUploadTime, 42);
  EXPECT_EQ(cache::ReceiveDataCache().QueueLength(), 0);
  EXPECT_THAT(FileLog(), HasSubstr("[INFO][cron][collect] items length is 0, func name: agent/funcs.Quiet\n"));
}

TEST_F(CollectorTest, GroupLoopRunsOncePerPeriod) {
  CountingCollector collector;
  // The task never ends, so its clock is never freed.
  auto* clock = new testing_::ManualClock;
  common::StartTask("collect_test",
                    [fns = std::vector{collector.Func("agent/funcs.Counted")}, clock] { collect(1, fns, *clock); });
  // The first tick comes one period after the start; nothing runs between ticks.
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(clock->AwaitIdle(1));
    EXPECT_EQ(*collector.calls, tick - 1);
    clock->Advance(1s);
    const auto values = TakeValues(1);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].metric(), "counted");
    EXPECT_EQ(values[0].frequency(), 1);
  }
}

TEST_F(CollectorTest, CollectSchedulesTheGroupsOnlyWhenTransferIsEnabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    Configure([&](config::GlobalConfig& r) { r.transfer.enabled = enabled; });
    CountingCollector collector;
    Mappers = {{{collector.Func("agent/funcs.Counted")}, 1, false}};
    FakeClock clock;
    clock.Collect();
    const auto start = clock.now();
    // A scheduled group runs first one period after its start (the offset below one second is 0).
    clock.RunAt(start + 999ms);
    EXPECT_EQ(*collector.calls, 0);
    clock.RunAt(start + 1s);
    EXPECT_EQ(*collector.calls, enabled ? 1 : 0);
    EXPECT_EQ(TakeValues(enabled ? 1 : 0).size(), enabled ? 1u : 0u);
    EXPECT_EQ(cache::ReceiveDataCache().QueueLength(), 0);
    EXPECT_EQ(FileLog().find("[WARN][cron][Collect] transfer is disable\n") != std::string::npos, !enabled);
  }
}

TEST_F(CollectorTest, GroupsThatRunInOnePassQueueTheirValuesTogetherAtItsEnd) {
  std::vector<int64_t> queuedDuringRuns;
  const auto noting = [&](const std::string& metric) -> CollectorFunc {
    return {"agent/funcs." + metric, [&, metric]() -> CollectorResult {
              queuedDuringRuns.push_back(cache::ReceiveDataCache().QueueLength());
              return std::vector<MetricValue>{Value(metric)};
            }};
  };
  Mappers = {{{noting("first")}, 1, false},
             {{Returning("agent/funcs.Quiet", std::vector<MetricValue>{})}, 1, false},
             {{noting("second")}, 1, false}};
  FakeClock clock;
  clock.Collect();
  const auto start = clock.now();
  for (int pass = 1; pass <= 2; ++pass) {
    clock.RunAt(start + std::chrono::seconds(pass));
    // Nothing was queued while the pass ran; then all of it, in group order.
    EXPECT_EQ(queuedDuringRuns, (std::vector<int64_t>{0, 0}));
    queuedDuringRuns.clear();
    std::vector<std::string> metrics;
    for (const MetricValue& value : TakeValues(2)) {
      metrics.push_back(value.metric());
      EXPECT_EQ(value.frequency(), 1);
    }
    EXPECT_EQ(metrics, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(cache::ReceiveDataCache().QueueLength(), 0);
  }
}

TEST_F(CollectorTest, BuildMappersReadsEachGroupPeriodWithASixtySecondFallback) {
  struct Case {
    config::IntervalConfig interval;
    int64_t transfer;
    std::vector<int64_t> periods;
  };
  const Case cases[] = {
      {{.cpu = 1, .net = 2, .mem = 3, .load = 4, .diskio = 5, .agent = 6},
       7,
       {7, 5, 7, 4, 3, 1, 2, 7, 6, 7, 7, 7, 7, 7, 7}},
      {{.cpu = 0, .net = -1, .mem = 0, .load = 0, .diskio = 0, .agent = 0},
       0,
       {60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}},
  };
  for (const Case& c : cases) {
    Configure([&](config::GlobalConfig& r) {
      r.interval = c.interval;
      r.transfer.interval = c.transfer;
    });
    BuildMappers();
    std::vector<int64_t> periods;
    for (const auto& group : Mappers) periods.push_back(group.Interval);
    EXPECT_EQ(periods, c.periods);
    // The fallback is not written back.
    EXPECT_EQ(config::Config()->interval.cpu, c.interval.cpu);
    EXPECT_EQ(config::Config()->transfer.interval, c.transfer);
  }
}

TEST_F(CollectorTest, LatencyKeepsTheLatestRunAndTheLongest) {
  define::BuiltInMaxLatency = 0;
  const auto nanos = [](system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  updateBuildInLatency(nanos(system_clock::now() - 250ms));
  EXPECT_GE(define::BuiltInCurrentLatency, 250);
  EXPECT_LT(define::BuiltInCurrentLatency, 10000);
  const int64_t longest = define::BuiltInCurrentLatency;
  EXPECT_EQ(define::BuiltInMaxLatency, longest);

  updateBuildInLatency(nanos(system_clock::now()));
  EXPECT_LT(define::BuiltInCurrentLatency, 250);
  EXPECT_EQ(define::BuiltInMaxLatency, longest);
}

// A host whose interface eth9 has received `inBytes`.
void WriteNetDev(const testing_::HostTree& host, int64_t inBytes) {
  host.Write("proc/net/dev",
             "Inter-|\n face |\n  eth9: " + std::to_string(inBytes) + " 10 0 0 0 0 0 0 0 10 0 0 0 0 0 0\n");
}

TEST_F(CollectorTest, AGroupReadsTheCounterRefreshOfItsOwnPass) {
  Configure([](config::GlobalConfig& r) { r.interval.net = 1; });
  testing_::HostTree host;
  host.Copy("proc/stat", AGENT_FIXTURES "/host/proc/stat");
  host.Copy("proc/diskstats", AGENT_FIXTURES "/host/proc/diskstats");
  std::vector<double> inBytes;  // what the group saw at each of its runs; -1 for nothing
  Mappers = {{{{"agent/funcs.NetMetrics",
                [&]() -> CollectorResult {
                  auto values = funcs::NetMetrics();
                  inBytes.push_back(-1);
                  for (const auto& v : values.value_or(std::vector<MetricValue>{})) {
                    if (v.metric() == "sys.host.net.in.bytes") inBytes.back() = v.value();
                  }
                  return values;
                }}},
              1,
              false}};
  FakeClock clock;
  // The group is added before the refresh, which still runs first.
  clock.Collect();
  const auto start = clock.now();
  ScheduleCounterRefresh(clock.scheduler, host.Roots());

  WriteNetDev(host, 1000);
  EXPECT_EQ(clock.RunAt(start), start + 1s);  // the refresh alone; then both at once
  WriteNetDev(host, 2000);
  EXPECT_EQ(clock.RunAt(start + 1s), start + 2s);
  WriteNetDev(host, 10000);
  // The pass of 2 s runs 3 s late: 8,000 bytes over the 4 s since the last refresh.
  EXPECT_EQ(clock.RunAt(start + 5s), start + 6s);
  EXPECT_EQ(inBytes, (std::vector<double>{1000, 2000}));
}

TEST_F(CollectorTest, InterfacesRefreshEveryNetIntervalOnTheWholeSeconds) {
  Configure([](config::GlobalConfig& r) { r.interval.net = 3; });
  testing_::HostTree host;
  WriteNetDev(host, 1000);
  FakeClock clock;
  const auto start = clock.now() + 250ms;  // the refresh starts on the next whole second
  clock.time.Set(start);
  ScheduleCounterRefresh(clock.scheduler, host.Roots());
  const auto second = start + 750ms;
  struct Pass {
    common::Scheduler::Clock::duration at;     // after `second`
    common::Scheduler::Clock::duration taken;  // the newest interface sample, after `second`
  };
  const Pass passes[] = {{0s, 0s}, {1s, 0s}, {2s, 0s}, {4500ms, 4500ms}, {5s, 4500ms}, {6s, 4500ms}, {7s, 7s}};
  for (const Pass& pass : passes) {
    EXPECT_EQ(clock.RunAt(second + pass.at), std::chrono::floor<std::chrono::seconds>(second + pass.at) + 1s);
    const auto eth9 = funcs::ifaceStatsMap.Find("eth9");
    ASSERT_TRUE(eth9[0]);
    EXPECT_EQ(eth9[0]->TS, second + pass.taken) << std::chrono::duration<double>(pass.at).count();
  }
}

// Last: its tasks keep running and write to the configuration.
TEST_F(CollectorTest, HistoryLoopsWriteTheirFallbackPeriodsIntoTheConfiguration) {
  Configure([](config::GlobalConfig& r) {
    r.interval.net = 0;
    r.interval.agent = -5;
    r.transfer.interval = 0;
    r.interval.cpu = 0;
  });
  FakeClock clock;
  InitDataHistory(clock.scheduler);
  // The scheduled loops run at once, then wait for their periods.
  const auto start = clock.now();
  EXPECT_EQ(clock.RunAt(start), start + 1s);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto cfg = config::Config();
  while ((cfg->transfer.interval != 60 || cfg->interval.agent != 10) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    cfg = config::Config();
  }
  EXPECT_EQ(cfg->interval.net, 60);
  EXPECT_EQ(cfg->interval.agent, 10);                // by the process task
  EXPECT_EQ(cfg->transfer.interval, 60);             // by the monitored-process task
  EXPECT_EQ(cfg->interval.cpu, 0);                   // no loop owns it
  EXPECT_EQ(clock.RunAt(start + 10s), start + 11s);  // the CPU and disk refresh once more
}

}  // namespace
}  // namespace agent::cron
