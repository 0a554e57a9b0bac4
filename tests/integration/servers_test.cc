// The agent binary against a real ZooKeeper and the test server registered in
// it: the servers are found through the name service and hear from the agent.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "integration/agent_process.h"
#include "support/loopback_port.h"
#include "support/test_server_process.h"
#include "support/zk_server.h"

namespace agent::testing_ {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An agent that only talks to the heartbeat servers found through `zk`.
nlohmann::json HeartbeatOnlyConfig(const std::string& zk, const std::string& root) {
  return {
      {"ip", "127.0.0.1"},
      {"zk", zk},
      {"heartbeat", {{"ns", "/quorvex3/heartbeat"}, {"timeout", 2}, {"alive_interval", 1}}},
      {"transfer", {{"ns", "/quorvex3/transfer"}, {"enabled", false}, {"timeout", 2}}},
      {"log", {{"logdir", root + "/logs"}, {"loglevel", "INFO"}}},
      {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},  // never limit the test host
      {"package", {{"size", 100}, {"frequency", 10}, {"queuelen", 100}}},
      {"resend", {{"datadir", root + "/spool"}, {"datadirgray", root + "/spool_gray"}}},
  };
}

TEST(AgentServersTest, HeartbeatAndVersionReachServersFoundInZooKeeper) {
  const fs::path dir = fs::temp_directory_path() / ("servers_test." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  ZkServer zk;
  TestServerProcess server(
      {"--zk", zk.ConnStr(), "--register", "/quorvex3/transfer", "--register", "/quorvex3/heartbeat"});
  ASSERT_TRUE(server.WaitForOutput("registered /quorvex3/heartbeat", 10s)) << server.Output();

  const std::string root = dir.string();
  nlohmann::json config = HeartbeatOnlyConfig(zk.ConnStr(), root);
  std::ofstream(dir / "cfg.json") << config.dump();

  AgentProcess agent({"-c", (dir / "cfg.json").string()}, root);
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();

  auto alive = server.WaitForRecords("HeartbeatAlive", 2, 10s);
  ASSERT_GE(alive.size(), 2u) << server.Output();
  EXPECT_EQ(alive[0]["request"]["Ip"], "127.0.0.1");
  EXPECT_EQ(alive[0]["request"]["Count"], "1");  // 64-bit numbers are JSON strings in this form
  EXPECT_EQ(alive[1]["request"]["Count"], "2");

  auto version = server.WaitForRecords("ReportVersion", 1, 10s);
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0]["request"]["Version"], "2.4.6");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  fs::remove_all(dir);
}

// "/debug/zk" (like a reload) changes the zk setting; the name service's next
// refresh reads it there, and the heartbeats move to the servers registered
// in the second ZooKeeper. The agent's test build refreshes every second.
TEST(AgentServersTest, DebugZkMovesTheNameServiceAtTheNextRefresh) {
  const fs::path dir = fs::temp_directory_path() / ("servers_test_zk." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  ZkServer first;
  ZkServer second;
  TestServerProcess before({"--zk", first.ConnStr(), "--register", "/quorvex3/heartbeat"});
  TestServerProcess after({"--zk", second.ConnStr(), "--register", "/quorvex3/heartbeat"});
  ASSERT_TRUE(before.WaitForOutput("registered /quorvex3/heartbeat", 10s)) << before.Output();
  ASSERT_TRUE(after.WaitForOutput("registered /quorvex3/heartbeat", 10s)) << after.Output();

  const int httpPort = LoopbackPort().port();
  const std::string root = dir.string();
  nlohmann::json config = HeartbeatOnlyConfig(first.ConnStr(), root);
  config["http"] = {{"enabled", true}, {"listen_port", httpPort}};
  std::ofstream(dir / "cfg.json") << config.dump();

  AgentProcess agent({"-c", (dir / "cfg.json").string()}, root, {}, AGENT_SHORT_PAUSES_BINARY);
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();
  ASSERT_FALSE(before.WaitForRecords("HeartbeatAlive", 1, 10s).empty()) << before.Output();
  EXPECT_TRUE(after.Records("HeartbeatAlive").empty());

  httplib::Client client("127.0.0.1", httpPort);
  auto moved = client.Get("/debug/zk?addr=" + second.ConnStr());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200);
  EXPECT_FALSE(after.WaitForRecords("HeartbeatAlive", 1, 15s).empty()) << after.Output();
  // Once moved, the first server hears no more than a heartbeat that was on its way.
  const size_t heardBefore = before.Records("HeartbeatAlive").size();
  after.WaitForRecords("HeartbeatAlive", after.Records("HeartbeatAlive").size() + 3, 10s);
  EXPECT_LE(before.Records("HeartbeatAlive").size(), heardBefore + 1);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace agent::testing_
