/*
 * Runs whole cycles of the plugin synchronisation against a test server process and a temporary
 * plugin directory. Each cycle asks the server for its monitor items, brings the running plugins
 * in line with their digests, hands the process and port lists to watched, and deletes files in
 * the directory that no item names. Tests set the server's answer with SetControl, call SyncOnce,
 * and then look at the global plugin maps, the directory and the printed lines. The last test
 * covers the export of plugin statistics to the host gauges.
 */
#include "cron/plugins.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "define/host_gauges.h"
#include "grpc/grpc_test_support.h"
#include "plugins/file_server.h"
#include "plugins/script.h"
#include "plugins/stats.h"
#include "support/log_capture.h"
#include "support/test_server_process.h"
#include "watched/lists.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// All tests share one server process, while each gets its own directory and configuration. The
// plugin maps and the server's settings outlive a test, so TearDown has to reset both.
class PluginSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing_::TestServerProcess(); }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    grpc::testing::SetNames("heartbeatns", {server_->address()});
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and pattern
    // holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "plugin_sync_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The plugin directory lies one level below the temporary root, which leaves room for files
    // outside it that a clean-up must not touch.
    dir_ = root_ + "/plugins";
    fs::create_directory(dir_);
    config::GlobalConfig record;
    record.ip = "10.1.2.3";
    record.heartbeat.timeout = 5;
    record.transfer.addr = server_->address();
    record.transfer.timeout = 5;
    record.plugin.dir = dir_;
    config::SetConfig(record);
  }
  void TearDown() override {
    // Plugins are cleared before the directory they work in is removed.
    ClearAllPlugins();
    server_->SetControl(json::object());
    fs::remove_all(root_);
  }

  static json Item(const std::string& scriptName, const std::string& md5, int64_t frequency = 600) {
    // The metric name is built from the digest, so "d3" gives "m.d3" and a test can tell which
    // version of an item is running.
    return {{"ScriptName", scriptName}, {"ScriptMD5", md5}, {"Frequency", frequency}, {"MetricName", "m." + md5}};
  }

  void Touch(const std::string& name) const { std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n"; }

  // Names of the top level only: the iterator does not go into subdirectories.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  // One cycle, with what it printed on standard output.
  std::string SyncOnce(bool expected = true) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(syncMinePluginsOnce(servers_), expected);
    return ::testing::internal::GetCapturedStdout();
  }

  // Returns the digests of the known plugins and checks that both maps agree: every scheduler key
  // is among the items and the sizes match, so the two key sets are equal.
  static std::set<std::string> Keys() {
    std::set<std::string> keys;
    for (const auto& [key, item] : plugins::Plugins) keys.insert(key);
    for (const auto& [key, scheduler] : plugins::PluginsWithScheduler) EXPECT_TRUE(keys.contains(key)) << key;
    EXPECT_EQ(plugins::PluginsWithScheduler.size(), keys.size());
    return keys;
  }

  testing_::LogCapture log_;
  grpc::HbsPresence servers_{"[cron][syncMinePlugins]"};
  std::string root_;
  std::string dir_;
  static inline testing_::TestServerProcess* server_ = nullptr;
};

TEST_F(PluginSyncTest, CleanUpSparesNamedFilesAndStaysInsideTheDirectory) {
  for (const char* name : {"a.sh", "lib.sh", "b.sh", "c.sh"}) Touch(name);
  fs::create_directory(dir_ + "/old");
  fs::create_directory(dir_ + "/full");
  std::ofstream(dir_ + "/full/x") << "x";
  std::ofstream(root_ + "/outside.txt") << "keep";
  // Both links lead out of the plugin directory, one to a file and one to the parent directory, to
  // show that a clean-up removes the link and not what it points to.
  fs::create_symlink(root_ + "/outside.txt", dir_ + "/link");
  fs::create_directory_symlink(root_, dir_ + "/up");
  // Empty digests: nothing is scheduled, but the files still count as named.
  server_->SetControl({{"MonitorItems", {Item("a.sh,lib.sh", ""), Item("xb.sh", "")}}});

  const std::string printed = SyncOnce();
  // b.sh survives although no item lists it, because its name occurs within "xb.sh". Both names in
  // the comma-separated "a.sh,lib.sh" count. The directory full stays because it is not empty,
  // while the empty directory old is removed.
  EXPECT_THAT(Entries(), UnorderedElementsAre("a.sh", "lib.sh", "b.sh", "full"));
  EXPECT_TRUE(fs::exists(dir_ + "/full/x"));
  EXPECT_TRUE(fs::exists(root_ + "/outside.txt"));
  // The order is left open because directory iteration has no fixed order.
  EXPECT_THAT(testing_::Lines(printed), UnorderedElementsAre("[cron][syncMinePlugins] Succeed to delete file: c.sh",
                                                             "[cron][syncMinePlugins] Succeed to delete file: old",
                                                             "[cron][syncMinePlugins] Fail to delete file: full",
                                                             "[cron][syncMinePlugins] Succeed to delete file: link",
                                                             "[cron][syncMinePlugins] Succeed to delete file: up"));
  EXPECT_THAT(Keys(), IsEmpty());
}

TEST_F(PluginSyncTest, RunningPluginsFollowTheDigestsOfTheList) {
  server_->SetControl(
      {{"MonitorItems", {Item("one.sh", "d1", 0), Item("two.sh", "d1"), Item("three.sh", "d3"), Item("four.sh", "")}},
       {"MonitorProcesses", json::array({{{"ProcessName", "sshd"}, {"ProcessType", 1}}})},
       {"MonitorPorts", {22, 8080}}});
  SyncOnce();
  // Four items give two plugins: one.sh and two.sh share the digest d1, and four.sh has an empty
  // digest and is not scheduled.
  EXPECT_THAT(Keys(), UnorderedElementsAre("d1", "d3"));
  EXPECT_EQ(plugins::Plugins.at("d1").scriptname(), "two.sh") << "the later item of one digest";
  EXPECT_EQ(plugins::PluginsWithScheduler.at("d1").Plugin().scriptname(), "two.sh");
  ASSERT_EQ(watched::MonitorProcesses()->size(), 1u);
  EXPECT_EQ(watched::MonitorProcesses()->at(0).processname(), "sshd");
  EXPECT_THAT(*watched::Ports(), ElementsAre(22, 8080));

  // Unreachable servers change nothing.
  server_->SetControl({{"fail", json::array({"MonitorItems"})}});
  SyncOnce();
  EXPECT_THAT(Keys(), UnorderedElementsAre("d1", "d3"));
  EXPECT_THAT(*watched::Ports(), ElementsAre(22, 8080));

  // Nor does a name service without heartbeat servers, which costs no call
  // and one line, however many cycles pass.
  const size_t asked = server_->Records("MonitorItems").size();
  grpc::testing::SetNames("heartbeatns", {});
  // Nothing is printed, so neither cycle deleted a file.
  EXPECT_EQ(SyncOnce() + SyncOnce(), "");
  grpc::testing::SetNames("heartbeatns", {server_->address()});
  // The server's record did not grow, which shows that the cycles were skipped before the call.
  EXPECT_EQ(server_->Records("MonitorItems").size(), asked);
  EXPECT_THAT(Keys(), UnorderedElementsAre("d1", "d3"));
  EXPECT_THAT(*watched::Ports(), ElementsAre(22, 8080));
  const auto noServer = testing_::Lines(log_.Text());
  EXPECT_EQ(std::count_if(noServer.begin(), noServer.end(),
                          [](const std::string& line) {
                            return line.contains("[WARN][cron][syncMinePlugins] no heartbeat server known");
                          }),
            1);

  // A changed item under a known digest reaches no running plugin.
  json changed = Item("three.sh", "d3");
  changed["MetricName"] = "changed";
  // d1 is gone from this answer and must stop, d5 is new and must start, and d3 stays. The answer
  // has no port list.
  server_->SetControl({{"MonitorItems", {changed, Item("five.sh", "d5")}}});
  SyncOnce();
  EXPECT_THAT(Keys(), UnorderedElementsAre("d3", "d5"));
  // The running plugin keeps the metric it was started with; a change takes effect only with a new
  // digest.
  EXPECT_EQ(plugins::Plugins.at("d3").metricname(), "m.d3");
  // Ports missing from a successful answer clear the earlier list, unlike a failed call, which
  // keeps it.
  EXPECT_THAT(*watched::Ports(), IsEmpty());

  Touch("five.sh");
  // A successful answer with no items stops every plugin, and five.sh, now named by nobody, is
  // deleted in the same cycle.
  server_->SetControl({{"MonitorItems", json::array()}});
  const std::string printed = SyncOnce();
  EXPECT_THAT(Keys(), IsEmpty());
  EXPECT_THAT(Entries(), IsEmpty());
  EXPECT_THAT(printed, HasSubstr("Succeed to delete file: five.sh"));
  EXPECT_THAT(*watched::MonitorProcesses(), IsEmpty());
  EXPECT_THAT(log_.Text(), HasSubstr("[INFO][cron][syncMinePlugins] mine plugins is null,clear all plugins"));
}

TEST_F(PluginSyncTest, UnlistableDirectoryEndsTheSynchronisation) {
  // The directory is never created, so listing it fails.
  config::UpdateConfig([&](config::GlobalConfig& c) { c.plugin.dir = root_ + "/missing"; });
  server_->SetControl({{"MonitorItems", json::array({Item("a.sh", "d1")})}, {"MonitorPorts", json::array({53})}});
  // The cycle returns false here, where the other tests get true even when the server fails or
  // none is listed.
  EXPECT_EQ(SyncOnce(false), "[cron][syncMinePlugins] Read dir error: " + root_ + "/missing\n");
  EXPECT_THAT(Keys(), IsEmpty());
  // The ports were taken over although the cycle failed at the directory, while no plugin was
  // started.
  EXPECT_THAT(*watched::Ports(), ElementsAre(53));
}

TEST_F(PluginSyncTest, PluginLeavingTheListStopsAndLosesItsFile) {
  testing_::FileServer files;
  const std::string script = "#!/bin/sh\necho '[{\"Value\":1}]'\n";
  files.Put("e2e.sh", script);
  // The digest is computed from the very text the file server offers, and the frequency is 1
  // instead of 600 so that two runs fit into the ten-second wait.
  json item = Item("e2e.sh", plugins::Md5Hex(script), 1);
  item["DownloadDomainName"] = files.base();
  item["ScriptTimeout"] = 5;
  server_->SetControl({{"MonitorItems", json::array({item})}});
  SyncOnce();

  const std::string metric = item["MetricName"];
  // Counts the values that reached the server under this plugin's metric. Records without values
  // count as empty, so other updates do no harm.
  auto runs = [&] {
    size_t count = 0;
    for (const json& record : server_->Records("Update")) {
      for (const json& value : record["request"].value("MetricValues", json::array())) {
        if (value.value("Metric", "") == metric) ++count;
      }
    }
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runs() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Two values show that the plugin is run repeatedly, not just once.
  ASSERT_GE(runs(), 2u) << log_.Text();

  // Its scheduler is stopped: what a stopped scheduler does is shown in
  // tests/plugins/scheduler_test.cc.
  const plugins::PluginScheduler running = plugins::PluginsWithScheduler.at(item["ScriptMD5"]);
  server_->SetControl({{"MonitorItems", json::array()}});
  SyncOnce();
  EXPECT_THAT(Entries(), IsEmpty());
  EXPECT_TRUE(running.Stopped());
  EXPECT_FALSE(fs::exists(dir_ + "/e2e.sh"));
}

TEST(PluginGaugesTest, StatisticsReachTheGaugesUnderThePrefixedLabel) {
  plugins::updateFailedNum("gauge.sh");
  plugins::updateFailedNum("gauge.sh");
  // A start time 250 ms in the past gives a latency of at least 250; the time spent until the call
  // adds to it, so the checks below use a lower bound.
  plugins::updateLatency("gauge.sh", std::chrono::steady_clock::now() - 250ms);
  exportPluginGauges();
  auto& host = define::Host();
  // The label value itself contains the prefix "plugin=", so looking it up by the bare script name
  // would reach a different gauge child.
  EXPECT_EQ(host.plugin_fail_num->WithLabelValues({"plugin=gauge.sh"}).Get(), 2);
  EXPECT_GE(host.plugin_current_latency->WithLabelValues({"plugin=gauge.sh"}).Get(), 250);
  EXPECT_GE(host.plugin_max_latency->WithLabelValues({"plugin=gauge.sh"}).Get(), 250);
}

}  // namespace
}  // namespace agent::cron
