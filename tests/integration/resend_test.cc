// Nothing is lost in a transfer outage: the whole agent (its test build, whose
// delivery pauses last milliseconds) against a real ZooKeeper and the test
// server, which answers every Update with a failure while the outage lasts.
// Every value that the spool held during the outage reaches the server
// afterwards, also when the agent restarts in the middle of the outage.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/agent_process.h"
#include "support/test_server_process.h"
#include "support/zk_server.h"

namespace agent::testing_ {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One value, as the spool and the server's record both show it.
std::string Key(const json& value) {
  const json& ts = value.value("Timestamp", json(0));
  return value.value("Metric", "") + "|" + value.value("Tags", "") + "|" +
         (ts.is_string() ? ts.get<std::string>() : std::to_string(ts.get<int64_t>()));
}

// The values in the spool files of `dir` right now.
std::set<std::string> SpooledValues(const fs::path& dir) {
  std::set<std::string> keys;
  if (!fs::exists(dir)) return keys;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const json value = json::parse(line, nullptr, false);
      if (!value.is_discarded()) keys.insert(Key(value));
    }
  }
  return keys;
}

size_t SpoolFiles(const fs::path& dir) {
  return fs::exists(dir) ? static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})) : 0;
}

// The values of every Update the server accepted.
std::set<std::string> DeliveredValues(const TestServerProcess& server) {
  std::set<std::string> keys;
  for (const json& record : server.Records("Update")) {
    if (record.contains("answer")) continue;
    for (const json& value : record["request"].value("MetricValues", json::array())) keys.insert(Key(value));
  }
  return keys;
}

// How often the file log holds `text`.
size_t LogCount(const fs::path& logDir, const std::string& text) {
  size_t count = 0;
  if (!fs::exists(logDir)) return count;
  for (const auto& entry : fs::directory_iterator(logDir)) {
    std::ifstream in(entry.path());
    std::stringstream all;
    all << in.rdbuf();
    const std::string body = all.str();
    for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + text.size())) ++count;
  }
  return count;
}

class ResendTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("resend_test." + std::to_string(::getpid()) + "." +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_ = std::make_unique<TestServerProcess>(
        std::vector<std::string>{"--zk", zk_.ConnStr(), "--register", "/quorvex3/transfer"});
    ASSERT_TRUE(server_->WaitForOutput("registered /quorvex3/transfer", 10s)) << server_->Output();

    const std::string root = dir_.string();
    const json config = {
        {"ip", "127.0.0.1"},
        {"zk", zk_.ConnStr()},
        {"plugin", {{"dir", root + "/plugin"}}},
        {"heartbeat", {{"ns", "/quorvex3/heartbeat"}, {"enabled", false}}},
        {"transfer", {{"ns", "/quorvex3/transfer"}, {"enabled", true}, {"interval", 60}, {"timeout", 2}}},
        {"interval", {{"cpu", 1}, {"mem", 1}, {"load", 1}, {"net", 60}, {"diskio", 60}, {"agent", 60}}},
        {"log", {{"logdir", root + "/logs"}, {"logprefix", "agent_"}, {"logsuffix", ".log"}, {"loglevel", "INFO"}}},
        {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},
        {"http", {{"enabled", false}}},
        {"package", {{"size", 1000}, {"frequency", 1}, {"queuelen", 10000}}},
        {"resend",
         {{"enabled", true},
          {"splittime", 1},
          {"retentiontime", 3600},
          {"datadir", root + "/spool"},
          {"datadirgray", root + "/spool_gray"}}},
    };
    std::ofstream(dir_ / "cfg.json") << config.dump();
  }

  void TearDown() override {
    agent_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  void StartAgent() {
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"-c", (dir_ / "cfg.json").string()},
                                            dir_.string(), std::map<std::string, std::optional<std::string>>{},
                                            AGENT_SHORT_PAUSES_BINARY);
    ASSERT_TRUE(agent_->WaitForStdout("[main] start agent success", 20s)) << agent_->err();
  }

  // Polls `done` while reading the agent's output, so that it never blocks on it.
  template <typename Done>
  bool WaitFor(Done done, std::chrono::seconds timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      if (done()) return true;
      if (agent_) {
        agent_->ReadFor(200ms);
      } else {
        std::this_thread::sleep_for(200ms);
      }
    }
    return done();
  }

  void StartOutage() const { server_->SetControl({{"fail", {"Update"}}}); }
  void EndOutage() const { server_->SetControl(json::object()); }

  // Every spooled value of `expected` reached the server, and the spool is empty.
  void ExpectAllDelivered(const std::set<std::string>& expected) {
    ASSERT_TRUE(WaitFor([&] { return SpoolFiles(dir_ / "spool") == 0; }, 120s))
        << SpoolFiles(dir_ / "spool") << " spool files left";
    const std::set<std::string> delivered = DeliveredValues(*server_);
    std::vector<std::string> lost;
    for (const std::string& key : expected) {
      if (!delivered.contains(key)) lost.push_back(key);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << expected.size() << " spooled values never arrived, first "
                              << lost.front();
  }

  ZkServer zk_;
  fs::path dir_;
  std::unique_ptr<TestServerProcess> server_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ResendTest, AnOutageLongEnoughForTheBackOffLosesNothing) {
  StartAgent();
  ASSERT_FALSE(server_->WaitForRecords("Update", 1, 30s).empty()) << "no values before the outage";

  StartOutage();
  // Each failed batch logs its third attempt; once ten batches failed, the
  // back-off sends batches straight to the spool and these lines stop.
  const std::string thirdAttempt = "[cache][sendData] ReceiveData， sender to transfer failed, retry  2";
  const fs::path logs = dir_ / "logs";
  ASSERT_TRUE(WaitFor([&] { return LogCount(logs, thirdAttempt) >= 10; }, 60s)) << LogCount(logs, thirdAttempt);
  size_t lastCount = LogCount(logs, thirdAttempt);
  auto unchangedSince = Clock::now();
  const bool backOff = WaitFor(
      [&] {
        const size_t count = LogCount(logs, thirdAttempt);
        if (count != lastCount) {
          lastCount = count;
          unchangedSince = Clock::now();
        }
        return Clock::now() - unchangedSince >= 5s;
      },
      30s);
  ASSERT_TRUE(backOff) << "batches kept making attempts during the outage";

  const std::set<std::string> spooled = SpooledValues(dir_ / "spool");
  ASSERT_FALSE(spooled.empty());
  EndOutage();

  ExpectAllDelivered(spooled);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

TEST_F(ResendTest, SpoolOfAnAgentStoppedInTheOutageIsResentByTheNextRun) {
  StartAgent();
  ASSERT_FALSE(server_->WaitForRecords("Update", 1, 30s).empty()) << "no values before the outage";

  StartOutage();
  ASSERT_TRUE(WaitFor([&] { return SpoolFiles(dir_ / "spool") >= 3; }, 60s)) << "nothing spooled in the outage";
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(), 0);

  const std::set<std::string> spooled = SpooledValues(dir_ / "spool");
  ASSERT_FALSE(spooled.empty());
  EndOutage();
  StartAgent();

  ExpectAllDelivered(spooled);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

}  // namespace
}  // namespace agent::testing_
