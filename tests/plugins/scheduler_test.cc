/*
 * Runs plugin scripts from end to end: PluginRun fetches a script from the file server, executes
 * it, decodes its output and sends the values to a transfer server process, whose recorded
 * requests are then compared. Statistics and log text show the outcomes that send nothing.
 * PluginScheduler is driven by a manual clock and by files that the test and the script exchange,
 * so its ticks do not depend on real time. Configuration, statistics and plugin tables are
 * process-wide; tests stay apart by deriving names from the running test and by setting the
 * configuration anew each time.
 */
#include "plugins/scheduler.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file.h"
#include "config/config.h"
#include "define/counters.h"
#include "grpc/grpc_test_support.h"
#include "plugins/file_server.h"
#include "plugins/script.h"
#include "plugins/stats.h"
#include "support/lines.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_server_process.h"

namespace agent::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr char kIp[] = "10.1.2.3";
constexpr char kTimeoutMetric[] = "sys.host.plugin.timeout";

// One transfer server and one file server for the whole suite; each test
// tells its values apart by a metric name of its own.
class PluginRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing_::TestServerProcess();
    files_ = new testing_::FileServer();
  }
  static void TearDownTestSuite() {
    delete files_;
    delete server_;
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "plugin_run_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and root_ is taken only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The trailing "/" matters to the tests: they build the expected program path as dir_ + script
    // name.
    dir_ = root_ + "/plugins/";  // created by the first run
    config::GlobalConfig record;
    record.ip = kIp;
    record.transfer.addr = server_->address();
    record.transfer.timeout = 5;
    record.plugin.dir = dir_;
    // Replacing the whole record also undoes changes of an earlier test, such as its gray setting.
    config::SetConfig(record);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A name unique to the test, for its script file, metric and statistics.
  static std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  // An item whose script, served by the file server, is `body` after "#!/bin/sh".
  quorvex3::MonitorItem Item(const std::string& name, const std::string& body, int64_t reportType = 0) const {
    const std::string script = "#!/bin/sh\n" + body + "\n";
    files_->Put(name, script);
    quorvex3::MonitorItem item;
    item.set_scriptname(name);
    // The digest covers exactly the served bytes, first line and final newline included; with any
    // other digest PluginRun would refuse the script.
    item.set_scriptmd5(Md5Hex(script));
    item.set_metricname("plugin." + name);
    item.set_reporttype(reportType);
    item.set_frequency(30);
    item.set_scripttimeout(5);
    item.set_downloaddomainname(files_->base());
    return item;
  }

  // The value lists of the requests of `method` that carry values of `item`.
  static std::vector<std::vector<json>> Sent(const quorvex3::MonitorItem& item, const std::string& method = "Update") {
    std::vector<std::vector<json>> requests;
    for (const json& record : server_->Records(method)) {
      std::vector<json> values = record["request"].value("MetricValues", json::array());
      // The time-out point carries a metric of its own and names the plugin only in its tags.
      // Matching the metric alone would miss a request that holds nothing but this point, as after
      // a killed script.
      const bool ours = std::any_of(values.begin(), values.end(), [&](const json& value) {
        return value.value("Metric", "") == item.metricname() ||
               value.value("Tags", "") == "plugin=" + item.metricname();
      });
      // The list goes in whole, so callers also see values in the request that did not match by
      // themselves.
      if (ours) requests.push_back(std::move(values));
    }
    return requests;
  }

  // A script without an entry has no failure yet and counts as 0.
  static int64_t Failures(const std::string& scriptName) {
    const StatsTable failures = GetFailedNumMap();
    auto entry = failures.find(scriptName);
    return entry == failures.end() ? 0 : entry->second;
  }

  // `value` is 1 for a run that ended by itself and 0 for one that was killed. Frequency and
  // Timestamp are text in the request. The defaults passed to value() turn a missing field into a
  // failed check instead of an exception.
  static void ExpectTimeoutPoint(const json& point, const quorvex3::MonitorItem& item, double value) {
    EXPECT_EQ(point.value("Metric", ""), kTimeoutMetric);
    EXPECT_EQ(point.value("Endpoint", ""), kIp);
    EXPECT_EQ(point.value("Tags", ""), "plugin=" + item.metricname());
    EXPECT_EQ(point.value("Value", 0.0), value);
    EXPECT_EQ(point.value("Frequency", ""), std::to_string(item.frequency()));
    EXPECT_FALSE(point.contains("MetricType"));
    EXPECT_NEAR(std::stoll(point.value("Timestamp", "0")), std::time(nullptr), 5);
  }

  testing_::LogCapture log_;
  std::string root_;
  std::string dir_;
  static inline testing_::TestServerProcess* server_ = nullptr;
  static inline testing_::FileServer* files_ = nullptr;
};

TEST_F(PluginRunTest, NumericValuesGoOutStampedAndFollowedByTheTimeoutPoint) {
  // The first element sets its own Metric, Endpoint, Timestamp and Frequency to show that
  // PluginRun overwrites them, while Tags, Value and MetricType pass through. The line on stderr
  // is logged as an error but does not make the run a failure.
  const auto item = Item(TestName(),
                         "echo 'careful' >&2\n"
                         "echo '[{\"Metric\":\"own.name\",\"Endpoint\":\"elsewhere\",\"Tags\":\"k=v\",\"Value\":3.5,"
                         "\"Timestamp\":1,\"MetricType\":\"GAUGE\",\"Frequency\":5},{\"Tags\":\"x=y\",\"Value\":2}]'");
  const int64_t produced = define::PluginProcesNum.load();
  PluginRun(item);

  const auto sent = Sent(item);
  ASSERT_EQ(sent.size(), 1u) << log_.Text();
  const auto& values = sent[0];
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["Metric"], item.metricname());
  EXPECT_EQ(values[0]["Endpoint"], kIp);
  EXPECT_EQ(values[0]["Tags"], "k=v");
  EXPECT_EQ(values[0]["Value"], 3.5);
  EXPECT_EQ(values[0]["MetricType"], "GAUGE");
  EXPECT_EQ(values[0]["Frequency"], "30");
  EXPECT_EQ(values[1]["Metric"], item.metricname());
  EXPECT_EQ(values[1]["Tags"], "x=y");
  EXPECT_EQ(values[1]["Value"], 2);
  ExpectTimeoutPoint(values[2], item, 1);
  // One time stamp serves the whole request; the script's own value of 1 is gone.
  for (const json& value : values) EXPECT_EQ(value["Timestamp"], values[2]["Timestamp"]);

  // The counter is shared by the process, so only its growth is compared: 2 for the script's
  // values, with the time-out point left out.
  EXPECT_EQ(define::PluginProcesNum.load() - produced, 2);
  EXPECT_EQ(Failures(item.scriptname()), 0);
  EXPECT_TRUE(GetCurrentLatencyMap().contains(item.scriptname()));
  EXPECT_THAT(log_.Text(), HasSubstr("[ERROR][plugins][PluginRun] exec plugin:" + dir_ + item.scriptname() +
                                     " stderr, error:careful\n,jobid:"));
  EXPECT_THAT(log_.Text(), HasSubstr("[INFO][scheduler][updateLatency] run plugin:" + item.scriptname()));
}

TEST_F(PluginRunTest, TextValuesGoThroughStringUpdate) {
  // Report type 1 selects the text route, so "up" is valid here.
  const auto item = Item(TestName(), "echo '[{\"Metric\":\"m\",\"Tags\":\"t=1\",\"Value\":\"up\"}]'", 1);
  PluginRun(item);
  const auto sent = Sent(item, "StringUpdate");
  ASSERT_EQ(sent.size(), 1u) << log_.Text();
  ASSERT_EQ(sent[0].size(), 1u);
  EXPECT_EQ(sent[0][0]["Metric"], item.metricname());
  EXPECT_EQ(sent[0][0]["Endpoint"], kIp);
  EXPECT_EQ(sent[0][0]["Value"], "up");
  EXPECT_NEAR(std::stoll(sent[0][0].value("Timestamp", "0")), std::time(nullptr), 5);
  EXPECT_TRUE(Sent(item).empty()) << "no time-out point, no numeric copy";
}

// Runs that send nothing, with or without counting a failure.
TEST_F(PluginRunTest, OutcomesThatSendNothing) {
  struct Case {
    std::string suffix;
    std::string body;
    int64_t reportType;
    int64_t failures;
    std::string logged;
  };
  const std::string valid = "echo '[{\"Value\":1}]'";
  // `valid` would be sent under report type 0 with exit status 0, so in the rows using it the exit
  // status or the report type alone stops the sending. With type 1 the number 1 is no text value:
  // the decode error is logged, yet no failure is counted. Type 2 logs success and sends nothing;
  // 7 is only warned about.
  const Case cases[] = {
      {"_exit1", valid + "\nexit 1", 0, 1, "failed, error:exit status 1,jobid:"},
      {"_notjson", "echo 'not json'", 0, 1, "[ERROR][plugins][PluginRun] decode stdout of plugin:"},
      {"_notarray", "echo '{\"Value\":1}'", 0, 1, "[ERROR][plugins][PluginRun] decode stdout of plugin:"},
      {"_null", "echo '[null, {\"Value\":1}]'", 0, 1, "cannot unmarshal null into [0] of type object"},
      {"_textnumbers", valid, 1, 0, "[ERROR][plugins][PluginRun] decode stdout of plugin:"},
      {"_novalues", valid, 2, 0, " success,jobid:"},
      {"_unlisted", valid, 7, 0, "[WARN][plugins][PluginRun] plugin.ReportType illegal"},
  };
  for (const Case& c : cases) {
    // The suffix gives each row its own script name, so a failure count starts at 0 and does not
    // add up over the rows.
    const auto item = Item(TestName() + c.suffix, c.body, c.reportType);
    PluginRun(item);
    EXPECT_TRUE(Sent(item).empty()) << c.suffix;
    EXPECT_TRUE(Sent(item, "StringUpdate").empty()) << c.suffix;
    EXPECT_EQ(Failures(item.scriptname()), c.failures) << c.suffix;
    EXPECT_THAT(log_.Text(), HasSubstr(c.logged)) << c.suffix;
  }
  EXPECT_THAT(log_.Text(), HasSubstr("failed, error:json: "));
  // The raw output of the script is logged along with the decode error.
  EXPECT_THAT(log_.Text(), HasSubstr("\nnot json\n"));
}

bool Running(pid_t pid) {
  // A zombie is dead: in a container nobody may reap an orphan.
  auto stat = common::file::ToString("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name stands in parentheses and may contain spaces or ")" itself, so the state is
  // looked up from the last ")". In "42 (sh) S 1" that is index 6, and the state S is at index 8.
  // A missing stat file means that the process is gone.
  const size_t close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

TEST_F(PluginRunTest, ScriptPastItsLimitIsKilledWithItsChild) {
  const std::string pidFile = root_ + "/child.pid";
  // The shell starts a background sleep, notes its process id and then sleeps as well. Killing the
  // shell alone would leave that child running for 100 seconds.
  auto item = Item(TestName(), "sleep 100 &\necho $! > " + pidFile + "\nsleep 100");
  item.set_scripttimeout(1);
  PluginRun(item);

  const pid_t child = static_cast<pid_t>(std::stol(common::file::ToTrimString(pidFile).value_or("0")));
  // This must stop the test on 0: kill() with process id 0 would signal the test's own process
  // group.
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Running(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Running(child));
  // Cleans up after a failed check, so that no sleeping child outlives the test.
  if (Running(child)) ::kill(child, SIGKILL);

  EXPECT_EQ(Failures(item.scriptname()), 1);
  const int64_t latency = GetCurrentLatencyMap().at(item.scriptname());
  // Latency is in milliseconds: the limit of 1 s gives at least 1000, and staying below 3000 shows
  // that nobody waited for the sleeps.
  EXPECT_GE(latency, 1000);
  EXPECT_LT(latency, 3000);
  const auto sent = Sent(item);
  ASSERT_EQ(sent.size(), 1u);
  // No values were printed, so the request holds just the time-out point, with value 0.
  ASSERT_EQ(sent[0].size(), 1u);
  ExpectTimeoutPoint(sent[0][0], item, 0);
  const std::string program = dir_ + item.scriptname();
  EXPECT_THAT(log_.Text(),
              HasSubstr("[WARN][plugins][CmdRunWithTimeout] timeout, process:" + program + " will be killed,jobid:"));
  EXPECT_THAT(log_.Text(), HasSubstr("[ERROR][plugins][PluginRun] exec plugin:" + program + " timeout, killed,jobid:"));
}

TEST_F(PluginRunTest, RefusedFilesAreNeverRun) {
  // The scripts below create this file when they run, so its absence at the end proves that none
  // of them did.
  const std::string marker = root_ + "/ran";
  // The served file does not have the listed digest, before or after a download.
  auto mismatch = Item(TestName() + "_mismatch", "touch " + marker + "\necho '[]'");
  mismatch.set_scriptmd5(Md5Hex("something else"));
  PluginRun(mismatch);
  EXPECT_EQ(files_->Requests(mismatch.scriptname()), 1);
  PluginRun(mismatch);
  // A refused download is not reused: the second run fetches again and counts a second failure.
  EXPECT_EQ(files_->Requests(mismatch.scriptname()), 2);
  EXPECT_EQ(Failures(mismatch.scriptname()), 2);

  // Names that would leave the plugin directory, and lists of different lengths.
  auto outside = Item("../" + TestName() + "_outside", "touch " + marker);
  // Names and digests are comma-separated lists matched by position. `companion` pairs a good
  // script with a name outside the directory, `empty` adds an empty name, and `uneven` has one
  // name for two digests.
  auto companion = Item(TestName() + "_main", "touch " + marker);
  companion.set_scriptname(companion.scriptname() + ",../lib.sh");
  companion.set_scriptmd5(companion.scriptmd5() + "," + Md5Hex("lib"));
  auto empty = Item(TestName() + "_empty", "touch " + marker);
  empty.set_scriptname(empty.scriptname() + ",");
  empty.set_scriptmd5(empty.scriptmd5() + ",");
  auto uneven = Item(TestName() + "_uneven", "touch " + marker);
  uneven.set_scriptmd5(uneven.scriptmd5() + "," + Md5Hex("x"));
  for (const auto* item : {&outside, &companion, &empty, &uneven}) {
    PluginRun(*item);
    // Statistics are kept under the full name string, commas included, so each item has an entry
    // of its own.
    EXPECT_EQ(Failures(item->scriptname()), 1) << item->scriptname();
  }
  EXPECT_EQ(files_->Requests(outside.scriptname()), 0);
  EXPECT_EQ(files_->Requests(TestName() + "_main"), 0) << "refused before any download";
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(root_ + "/" + TestName() + "_outside"));
  EXPECT_THAT(log_.Text(), HasSubstr("[WARN][plugins][PluginRun] number of scripts is not equal number of md5sum"));
  EXPECT_THAT(log_.Text(), HasSubstr("[WARN][plugins][PluginRun] check script " + mismatch.scriptname() + " failed: "));
}

TEST_F(PluginRunTest, GrayServersGetTheNumericValuesToo) {
  // The gray name resolves to the same transfer server, which therefore records the batch twice;
  // equal lists mean that both copies carry the same stamps.
  grpc::testing::SetNames("transfergray", {server_->address()});
  config::UpdateConfig([](config::GlobalConfig& c) { c.transfer.gray = "gray"; });
  const auto item = Item(TestName(), "echo '[{\"Value\":4}]'");
  PluginRun(item);
  const auto sent = Sent(item);
  ASSERT_EQ(sent.size(), 2u) << log_.Text();
  EXPECT_EQ(sent[0], sent[1]);
}

// The scheduler on a clock that the test moves, with a script that runs
// until the test lets it end: what each tick starts, and that nothing starts
// between ticks or after a stop.
TEST_F(PluginRunTest, ScheduledRunsKeepToTheTicksAndEndWithTheStop) {
  const std::string trace = root_ + "/trace";
  const std::string go = root_ + "/go";
  // Each run writes "start", waits for the `go` file, removes it and writes "end". Because of the
  // removal, one file releases exactly one run.
  auto item = Item(TestName(), "echo start >> " + trace + "\nuntil [ -e " + go + " ]; do sleep 0.01; done\nrm " + go +
                                   "\necho end >> " + trace + "\necho '[]'");
  item.set_frequency(10);
  item.set_scripttimeout(60);
  testing_::ManualClock clock;
  PluginScheduler scheduler(item, clock);
  // Run blocks until the scheduler is stopped, so it gets a thread. The future of std::async waits
  // for that thread in its destructor; the guard below is declared later and so destroyed earlier,
  // which ends the task before that wait.
  auto task = std::async(std::launch::async, [&scheduler] { scheduler.Run(); });
  auto endRun = [&] { std::ofstream file(go); };
  // Whatever fails below, the task ends before the test does.
  struct StopOnExit {
    std::function<void()> stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{[&] {
    // Stop comes first: if the run were released before it, another one could begin and wait for a
    // `go` file that never comes.
    scheduler.Stop();
    endRun();
  }};

  // What the script traced and what the transfer server recorded come with
  // a delay: waits until there are at least `count` of them.
  auto lines = [&] { return testing_::Lines(common::file::ToString(trace).value_or("")); };
  auto awaitCount = [](size_t count, const std::function<size_t()>& counted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (counted() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The final count is returned rather than a bool, so a failed check shows the number reached,
    // and surplus lines already written fail it too.
    return counted();
  };
  auto awaitLines = [&](size_t count) { return awaitCount(count, [&] { return lines().size(); }); };

  // The first tick comes one period after an offset below the period, from
  // the time the task started to wait.
  ASSERT_TRUE(clock.AwaitIdle(1));
  // With a period of 10 s and an offset from 0 to just under 10 s, the first tick lies from 10 s
  // to just under 20 s. At 9 s nothing can have started; at 9 + 11 = 20 s the first run is due.
  clock.Advance(9s);
  ASSERT_TRUE(clock.AwaitIdle(1));
  EXPECT_TRUE(lines().empty());
  clock.Advance(11s);
  ASSERT_EQ(awaitLines(1), 1u);

  // Three periods pass during the run: the next run follows at once, the
  // other ticks are dropped.
  clock.Advance(30s);
  endRun();
  // The third line is the next "start", written after the first run has removed its `go` file.
  // Creating the second file earlier could let that removal take it away, and the second run would
  // wait forever.
  ASSERT_EQ(awaitLines(3), 3u);
  endRun();
  ASSERT_EQ(awaitLines(4), 4u);
  ASSERT_TRUE(clock.AwaitIdle(1));
  // The task is waiting on the clock again without a third "start": the remaining missed ticks
  // were not made up for.
  EXPECT_EQ(lines().size(), 4u);

  // A stop during a run lets it complete; the task then ends.
  clock.Advance(10s);
  ASSERT_EQ(awaitLines(5), 5u);
  scheduler.Stop();
  // Ten more periods go by after the stop and must start nothing.
  clock.Advance(100s);
  endRun();
  ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(lines(), ::testing::ElementsAre("start", "end", "start", "end", "start", "end"));
  // An empty array still sends the time-out point, so three runs make three requests.
  EXPECT_EQ(awaitCount(3, [&] { return Sent(item).size(); }), 3u) << log_.Text();
}

TEST_F(PluginRunTest, SchedulerStoppedBeforeItsTaskStartsNeverRuns) {
  const auto item = Item(TestName(), "echo '[]'");
  testing_::ManualClock clock;
  PluginScheduler scheduler(item, clock);
  // The stop has to be remembered by the scheduler, as no task is there yet to see it; not even a
  // download may happen afterwards.
  scheduler.Stop();
  scheduler.Run();  // returns at once
  EXPECT_EQ(files_->Requests(item.scriptname()), 0);
}

TEST_F(PluginRunTest, AddNewPluginsSchedulesOnlyNewKeysWithAPeriod) {
  PluginTable table;
  // Periods of 0 and -5 are replaced by 60 seconds, and 7 is kept. The key of the negative one is
  // "md5-" + "-5", hence the double dash below.
  for (int64_t frequency : {0, -5, 7}) {
    quorvex3::MonitorItem item;
    item.set_scriptname(TestName() + std::to_string(frequency));
    item.set_scriptmd5("md5-" + std::to_string(frequency));
    item.set_frequency(frequency);
    table[item.scriptmd5()] = item;
  }
  AddNewPlugins(table);
  // The key is already known, so the second call leaves the stored item alone and its metric name
  // stays empty.
  table["md5-7"].set_metricname("changed");
  AddNewPlugins(table);

  EXPECT_EQ(Plugins.size(), 3u);
  EXPECT_EQ(PluginsWithScheduler.size(), 3u);
  EXPECT_EQ(Plugins.at("md5-0").frequency(), 60);
  EXPECT_EQ(Plugins.at("md5--5").frequency(), 60);
  EXPECT_EQ(Plugins.at("md5-7").frequency(), 7);
  EXPECT_EQ(Plugins.at("md5-7").metricname(), "");
  EXPECT_EQ(PluginsWithScheduler.at("md5-0").Plugin().frequency(), 60);
  // The schedulers are stopped while their entries still exist. The tables are then emptied
  // because they belong to the process, and the count of exactly three above relies on nothing
  // being left over.
  for (const auto& [key, scheduler] : PluginsWithScheduler) scheduler.Stop();
  PluginsWithScheduler.clear();
  Plugins.clear();

  EXPECT_EQ(PluginTimeLimit(0).count(), 30);
  EXPECT_EQ(PluginTimeLimit(-1).count(), 30);
  EXPECT_EQ(PluginTimeLimit(2).count(), 2);
  // Zero and negative limits fall back to 30 seconds, and large ones are capped at 365 days.
  // Without a cap, 2^62 seconds would not fit into 64 bits once converted to nanoseconds.
  EXPECT_EQ(PluginTimeLimit(int64_t{1} << 62).count(), 365 * 24 * 3600);
}

}  // namespace
}  // namespace agent::plugins
