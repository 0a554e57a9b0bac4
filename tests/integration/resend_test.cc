// Nothing is lost in a transfer outage: the whole agent (its test build, whose
// delivery pauses last milliseconds) against a real ZooKeeper and the test
// server, which answers every Update with a failure while the outage lasts.
// Every value that the spool held during the outage reaches the server
// afterwards, also when the agent restarts in the middle of the outage.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/agent_process.h"
#include "support/test_certs.h"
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

// The spool files of `dir` (named by a number): not the journal or the set-aside files.
std::vector<fs::path> SpoolFilesOf(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) files.push_back(entry.path());
  }
  return files;
}

// The values in the spool files of `dir` right now.
std::set<std::string> SpooledValues(const fs::path& dir) {
  std::set<std::string> keys;
  for (const fs::path& file : SpoolFilesOf(dir)) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const json value = json::parse(line, nullptr, false);
      if (!value.is_discarded()) keys.insert(Key(value));
    }
  }
  return keys;
}

size_t SpoolFiles(const fs::path& dir) { return SpoolFilesOf(dir).size(); }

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

// The values of every accepted Update, as series (metric and tags) with the
// timestamps each arrived with.
std::map<std::string, std::set<int64_t>> DeliveredSeries(const TestServerProcess& server) {
  std::map<std::string, std::set<int64_t>> series;
  for (const json& record : server.Records("Update")) {
    if (record.contains("answer")) continue;
    for (const json& value : record["request"].value("MetricValues", json::array())) {
      const json& ts = value.value("Timestamp", json(0));
      series[value.value("Metric", "") + "|" + value.value("Tags", "")].insert(
          ts.is_string() ? std::stoll(ts.get<std::string>()) : ts.get<int64_t>());
    }
  }
  return series;
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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
    config_ = {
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
  }

  void TearDown() override {
    agent_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  // Starts the agent with config_; `wrapper` runs before it (the agent's
  // path and arguments follow the wrapper's own).
  void StartAgent(std::vector<std::string> wrapper = {}) {
    std::ofstream(dir_ / "cfg.json") << config_.dump();
    std::vector<std::string> args = {"-c", (dir_ / "cfg.json").string()};
    std::string program = AGENT_SHORT_PAUSES_BINARY;
    if (!wrapper.empty()) {
      program = wrapper.front();
      wrapper.erase(wrapper.begin());
      wrapper.push_back(AGENT_SHORT_PAUSES_BINARY);
      args.insert(args.begin(), wrapper.begin(), wrapper.end());
    }
    agent_ = std::make_unique<AgentProcess>(args, dir_.string(), std::map<std::string, std::optional<std::string>>{},
                                            program);
    ASSERT_TRUE(agent_->WaitForStdout("[main] start agent success", 20s)) << agent_->out() << agent_->err();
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

  // Every spooled value of `expected` reached `server`, and the spool `dir` is empty.
  void ExpectAllDelivered(const std::set<std::string>& expected, const TestServerProcess& server, const fs::path& dir) {
    ASSERT_TRUE(WaitFor([&] { return SpoolFiles(dir) == 0; }, 120s)) << SpoolFiles(dir) << " spool files left";
    const std::set<std::string> delivered = DeliveredValues(server);
    std::vector<std::string> lost;
    for (const std::string& key : expected) {
      if (!delivered.contains(key)) lost.push_back(key);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << expected.size() << " spooled values never arrived, first "
                              << lost.front();
  }
  void ExpectAllDelivered(const std::set<std::string>& expected) {
    ExpectAllDelivered(expected, *server_, dir_ / "spool");
  }

  ZkServer zk_;
  fs::path dir_;
  json config_;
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

TEST_F(ResendTest, AJointOutageOfMainAndGrayWithFreshSpoolDirectoriesLosesNothing) {
  TestServerProcess gray({"--zk", zk_.ConnStr(), "--register", "/quorvex3/transfer_gray"});
  ASSERT_TRUE(gray.WaitForOutput("registered /quorvex3/transfer_gray", 10s)) << gray.Output();
  config_["transfer"]["gray"] = "/quorvex3/transfer_gray";
  ASSERT_FALSE(fs::exists(dir_ / "spool") || fs::exists(dir_ / "spool_gray"));
  StartAgent();
  ASSERT_FALSE(server_->WaitForRecords("Update", 1, 30s).empty()) << "no values before the outage";
  ASSERT_FALSE(gray.WaitForRecords("Update", 1, 30s).empty()) << "no gray values before the outage";

  StartOutage();
  gray.SetControl({{"fail", {"Update"}}});
  const fs::path logs = dir_ / "logs";
  const std::string grayThirdAttempt = "[grpc][sendData] sender to transfer gray failed, retry  2";
  ASSERT_TRUE(WaitFor([&] { return LogCount(logs, grayThirdAttempt) >= 5; }, 60s)) << LogCount(logs, grayThirdAttempt);

  // Every batch of the outage went to both spools: what one path kept, both servers get.
  std::set<std::string> spooled = SpooledValues(dir_ / "spool");
  const std::set<std::string> spooledGray = SpooledValues(dir_ / "spool_gray");
  ASSERT_FALSE(spooled.empty());
  ASSERT_FALSE(spooledGray.empty());
  spooled.insert(spooledGray.begin(), spooledGray.end());
  EndOutage();
  gray.SetControl(json::object());

  ExpectAllDelivered(spooled, *server_, dir_ / "spool");
  ExpectAllDelivered(spooled, gray, dir_ / "spool_gray");
  EXPECT_EQ(LogCount(logs, "not written"), 0u);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

TEST_F(ResendTest, ValuesInMemoryAtAStopArriveAfterTheRestart) {
  // The packaging timer never fires and no batch fills: what is collected
  // stays in the queue and the batch until the stop.
  config_["package"]["frequency"] = 3600;
  config_["package"]["size"] = 1000000;
  StartAgent();
  agent_->ReadFor(3s);
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(), 0);
  ASSERT_TRUE(DeliveredValues(*server_).empty()) << "values were sent before the stop";

  const std::set<std::string> spooled = SpooledValues(dir_ / "spool");
  ASSERT_FALSE(spooled.empty());
  EXPECT_EQ(LogCount(dir_ / "logs", " values in memory spooled, 0 not written\n"), 1u);

  StartAgent();
  ExpectAllDelivered(spooled);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

// The spool on a small file system of its own, mounted inside a mount
// namespace that only the agent sees and that ends with it. Inside the
// back-off window the full spool takes no batch, and the server that answers
// again must get them at once, not when the window ends.
TEST_F(ResendTest, WithTheSpoolDiskFullWhatIsInMemoryIsSentOnceTheServerAnswers) {
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  // A disk of 32 KiB with room for less than one batch: once full, it stays
  // full when the refill deletes the little it holds.
  const fs::path disk = dir_ / "disk";
  fs::create_directories(disk);
  config_["resend"]["datadir"] = (disk / "spool").string();
  StartAgent({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
              "mount -t tmpfs -o size=32k tmpfs \"$1\" && head -c 28672 /dev/zero >\"$1/filler\" && shift && "
              "exec \"$@\"",
              "sh", disk.string()});
  ASSERT_FALSE(server_->WaitForRecords("Update", 1, 30s).empty()) << "no values before the outage";
  ASSERT_TRUE(WaitFor([&] { return server_->Records("Update").size() >= 3; }, 30s));
  // The series collected every second, by what arrived before the outage.
  std::set<std::string> everySecond;
  for (const auto& [series, times] : DeliveredSeries(*server_)) {
    if (times.size() >= 2) everySecond.insert(series);
  }
  ASSERT_FALSE(everySecond.empty());

  StartOutage();
  const int64_t outageStart = UnixSeconds();
  // Ten batches fail every attempt; then the back-off hands batches to the
  // spool, whose disk is full by then.
  const fs::path logs = dir_ / "logs";
  const std::string thirdAttempt = "[cache][sendData] ReceiveData， sender to transfer failed, retry  2";
  const std::string writeFailed = "[cache][storeThroughBuff] Write data: ";
  ASSERT_TRUE(WaitFor([&] { return LogCount(logs, thirdAttempt) >= 10; }, 60s)) << LogCount(logs, thirdAttempt);
  size_t attempts = LogCount(logs, thirdAttempt);
  auto unchangedSince = Clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        if (const size_t count = LogCount(logs, thirdAttempt); count != attempts) {
          attempts = count;
          unchangedSince = Clock::now();
        }
        return Clock::now() - unchangedSince >= 3s;
      },
      30s))
      << "batches kept making attempts during the outage";
  ASSERT_TRUE(WaitFor([&] { return LogCount(logs, writeFailed) >= 2; }, 20s)) << "the spool never filled";

  // Well inside the back-off window of 30 seconds.
  EndOutage();
  const int64_t recovered = UnixSeconds();
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& [series, times] : DeliveredSeries(*server_)) {
          if (!times.empty() && *times.rbegin() > recovered + 8) return true;
        }
        return false;
      },
      30s));

  // Every series has the values of the seconds after the recovery: no batch
  // went to the full spool once the server answered (one second may lack a
  // value where a collection tick fell late).
  const auto delivered = DeliveredSeries(*server_);
  for (const std::string& series : everySecond) {
    const auto found = delivered.find(series);
    ASSERT_NE(found, delivered.end()) << series;
    const auto& times = found->second;
    const auto after = std::distance(times.upper_bound(recovered), times.upper_bound(recovered + 6));
    EXPECT_GE(after, 5) << series;
  }

  // One line per batch, each with its count of values, never one per value or buffer.
  size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(writeFailed);
      if (at == std::string::npos) continue;
      ++lines;
      EXPECT_GE(std::stoll(line.substr(at + writeFailed.size())), 2) << line;
    }
  }
  EXPECT_LE(lines, static_cast<size_t>(2 * (UnixSeconds() - outageStart) + 5));

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

// Every value of a series collected every second, as series -> timestamp ->
// the number of accepted requests that carried it.
std::map<std::string, std::map<int64_t, int>> DeliveredEverySecond(const TestServerProcess& server) {
  const auto number = [](const json& field) {
    return field.is_string() ? std::stoll(field.get<std::string>()) : field.get<int64_t>();
  };
  std::map<std::string, std::map<int64_t, int>> series;
  for (const json& record : server.Records("Update")) {
    if (record.contains("answer")) continue;
    for (const json& value : record["request"].value("MetricValues", json::array())) {
      if (number(value.value("Frequency", json(0))) != 1) continue;
      ++series[value.value("Metric", "") + "|" + value.value("Tags", "")][number(value.value("Timestamp", json(0)))];
    }
  }
  return series;
}

// kill -9 at random moments: with a healthy server, in an outage, while the
// spool of an outage is being refilled, and during the start-up that moves
// the journal of the last kill to the spool. After a last start with a
// healthy server, every value collected more than a second before a kill
// has arrived, and none more than once per kill. AGENT_KILL_ROUNDS sets the
// number of kills (a long run for a measurement).
TEST_F(ResendTest, KilledAtRandomMomentsLosesNoValueCollectedASecondBefore) {
  // Values wait in the batch up to five seconds: without the journal a kill
  // would lose them.
  config_["package"]["frequency"] = 5;
  const char* roundsText = std::getenv("AGENT_KILL_ROUNDS");
  const int rounds = roundsText != nullptr ? std::atoi(roundsText) : 8;
  std::mt19937 random(static_cast<uint32_t>(::getpid()));
  enum Scenario { kHealthy, kOutage, kRefill, kStartUp };
  struct Kill {
    Scenario scenario;
    int64_t startedMs;
    int64_t killedMs;
  };
  const auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::vector<Kill> kills;
  for (int round = 0; round < rounds; ++round) {
    const auto scenario = static_cast<Scenario>(round % 4);
    if (scenario == kOutage || scenario == kRefill) StartOutage();
    if (scenario == kHealthy) EndOutage();
    const int64_t startedMs = nowMs();
    if (scenario == kStartUp) {
      // The agent starts with the journal of the last kill in its spool directory.
      std::ofstream(dir_ / "cfg.json") << config_.dump();
      agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"-c", (dir_ / "cfg.json").string()},
                                              dir_.string(), std::map<std::string, std::optional<std::string>>{},
                                              AGENT_SHORT_PAUSES_BINARY);
      agent_->ReadFor(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 800)(random)));
    } else {
      StartAgent();
      const int runMs = std::uniform_int_distribution<int>(1500, 6000)(random);
      if (scenario == kRefill) {
        agent_->ReadFor(std::chrono::milliseconds(runMs / 2));
        EndOutage();
        agent_->ReadFor(std::chrono::milliseconds(runMs / 2));
      } else {
        agent_->ReadFor(std::chrono::milliseconds(runMs));
      }
    }
    const int64_t killedMs = nowMs();
    agent_->Signal(SIGKILL);
    agent_->Wait();
    agent_.reset();
    kills.push_back({scenario, startedMs, killedMs});
  }

  EndOutage();
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return SpoolFiles(dir_ / "spool") == 0; }, 120s)) << "the spool was never drained";
  agent_->ReadFor(7s);  // one more packaging period: the last run's values arrive
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(), 0);

  const auto delivered = DeliveredEverySecond(*server_);
  ASSERT_FALSE(delivered.empty());
  int64_t expected = 0, missing = 0, duplicates = 0;
  for (const Kill& kill : kills) {
    if (kill.scenario == kStartUp) continue;  // it collected nothing a second before its kill
    // A tick's value is a second old once a second has passed after its tick.
    const int64_t last = (kill.killedMs - 1200) / 1000 - 1;
    for (const auto& [series, times] : delivered) {
      // This run's first value of the series: values are collected from then on.
      const auto first = times.upper_bound(kill.startedMs / 1000);
      if (first == times.end() || first->first > last) continue;
      int gaps = 0;
      for (int64_t t = first->first; t <= last; ++t) {
        ++expected;
        if (!times.contains(t)) ++gaps;
      }
      missing += gaps;
      // One tick may fall late on a busy machine and skip its second.
      EXPECT_LE(gaps, 1) << series << " in a run killed at " << kill.killedMs << " (scenario " << kill.scenario << ")";
    }
  }
  for (const auto& [series, times] : delivered) {
    for (const auto& [t, copies] : times) {
      duplicates += copies - 1;
      EXPECT_LE(copies, 1 + rounds) << series << " at " << t;
    }
  }
  EXPECT_GT(expected, 0);
  std::printf("kills: %d, values expected: %lld, missing: %lld, duplicate copies: %lld\n", rounds,
              static_cast<long long>(expected), static_cast<long long>(missing), static_cast<long long>(duplicates));
}

// A server that refuses every request holding a value of one metric: every
// other value still arrives, and the refused values are set aside.
TEST_F(ResendTest, AValueTheServerRefusesHoldsBackNoOther) {
  StartAgent();
  ASSERT_FALSE(server_->WaitForRecords("Update", 1, 30s).empty());
  const auto before = DeliveredEverySecond(*server_);
  ASSERT_GE(before.size(), 2u);
  const std::string refused = before.begin()->first.substr(0, before.begin()->first.find('|'));
  server_->SetControl({{"refuse", {refused}}});
  const int64_t from = UnixSeconds() + 1;
  agent_->ReadFor(8s);
  const int64_t to = UnixSeconds() - 2;
  EXPECT_EQ(SpoolFiles(dir_ / "spool"), 0u) << "refused values were spooled as if the server were down";
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(), 0);

  const auto delivered = DeliveredEverySecond(*server_);
  for (const auto& [series, times] : delivered) {
    if (series.starts_with(refused + "|")) {
      EXPECT_TRUE(times.upper_bound(from) == times.end()) << series << " arrived although refused";
      continue;
    }
    const auto after = std::distance(times.lower_bound(from), times.upper_bound(to));
    EXPECT_GE(after, to - from) << series << " was held back";  // one tick may fall late
  }
  std::ifstream rejected(dir_ / "spool" / "rejected");
  std::string line;
  ASSERT_TRUE(std::getline(rejected, line)) << "nothing set aside";
  EXPECT_NE(line.find(refused), std::string::npos) << line;
}

// A TLS server whose certificate the agent cannot verify is an outage: the
// values wait in the spool, and reach the server once it shows a certificate
// that verifies.
TEST_F(ResendTest, AServerThatDoesNotVerifyLosesNothingOnceItsCertificateIsRight) {
  const TestCa trusted((dir_ / "trusted").string());
  const TestCa stranger((dir_ / "stranger").string(), "another CA");
  auto serveTls = [&](const CertFiles& certificate, int port) {
    server_.reset();  // its registration goes with it
    server_ = std::make_unique<TestServerProcess>(
        std::vector<std::string>{"--zk", zk_.ConnStr(), "--register", "/quorvex3/transfer", "--port",
                                 std::to_string(port), "--tls-cert", certificate.cert, "--tls-key", certificate.key});
    ASSERT_TRUE(server_->WaitForOutput("registered /quorvex3/transfer", 10s)) << server_->Output();
  };
  serveTls(stranger.Issue("server"), 0);
  config_["tls"] = {{"enabled", true}, {"ca_file", trusted.caFile()}};
  StartAgent();

  ASSERT_TRUE(WaitFor([&] { return SpoolFiles(dir_ / "spool") >= 2; }, 60s)) << "nothing spooled";
  EXPECT_GE(LogCount(dir_ / "logs", "certificate verify failed: "), 1u);
  EXPECT_TRUE(DeliveredValues(*server_).empty());
  const std::set<std::string> spooled = SpooledValues(dir_ / "spool");
  ASSERT_FALSE(spooled.empty());

  serveTls(trusted.Issue("server"), server_->port());
  ExpectAllDelivered(spooled);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

}  // namespace
}  // namespace agent::testing_
