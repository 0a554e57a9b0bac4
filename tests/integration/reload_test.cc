// The agent binary keeps what it resolved at start across "/api/reload": with
// no ip in the file, values and requests carry the resolved address before
// and after a reload, until the file names an ip of its own.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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
using nlohmann::json;
namespace fs = std::filesystem;

// Every address that accepted Updates from `first` on carry, as the request's
// Ip and as each value's Endpoint (an empty one as "").
std::set<std::string> Addresses(const TestServerProcess& server, size_t first) {
  std::set<std::string> seen;
  const auto records = server.Records("Update");
  for (size_t k = first; k < records.size(); ++k) {
    const json& request = records[k]["request"];
    seen.insert(request.value("Ip", ""));
    for (const json& value : request.value("MetricValues", json::array())) seen.insert(value.value("Endpoint", ""));
  }
  return seen;
}

TEST(ReloadTest, TheResolvedAddressOutlivesAReloadUntilTheFileNamesAnIp) {
  const fs::path dir = fs::temp_directory_path() / ("reload_test." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  ZkServer zk;
  TestServerProcess server({"--zk", zk.ConnStr(), "--register", "/quorvex3/transfer"});
  ASSERT_TRUE(server.WaitForOutput("registered /quorvex3/transfer", 10s)) << server.Output();

  const int httpPort = LoopbackPort().port();
  const std::string root = dir.string();
  json config = {
      {"ip", ""},  // resolved at start: the local address of the connection to ZooKeeper
      {"zk", zk.ConnStr()},
      {"heartbeat", {{"ns", "/quorvex3/heartbeat"}, {"enabled", false}}},
      {"transfer", {{"ns", "/quorvex3/transfer"}, {"enabled", true}, {"timeout", 2}}},
      {"interval", {{"cpu", 1}, {"mem", 60}, {"load", 60}, {"net", 60}, {"diskio", 60}, {"agent", 60}}},
      {"log", {{"logdir", root + "/logs"}, {"loglevel", "INFO"}}},
      {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},  // never limit the test host
      {"http", {{"enabled", true}, {"listen_port", httpPort}}},
      {"package", {{"size", 1000}, {"frequency", 1}, {"queuelen", 1000}}},
      {"resend", {{"datadir", root + "/spool"}, {"datadirgray", root + "/spool_gray"}}},
  };
  const fs::path file = dir / "cfg.json";
  std::ofstream(file) << config.dump();

  AgentProcess agent({"-c", file.string()}, root);
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 30s)) << agent.out() << agent.err();
  httplib::Client client("127.0.0.1", httpPort);
  auto viewedIp = [&] {
    auto res = client.Get("/api/config");
    return res ? json::parse(res->body, nullptr, false).value("ip", "?") : "no answer";
  };
  const std::string resolved = viewedIp();
  ASSERT_FALSE(resolved.empty());
  ASSERT_NE(resolved, "?");

  ASSERT_FALSE(server.WaitForRecords("Update", 1, 20s).empty()) << server.Output();
  EXPECT_EQ(Addresses(server, 0), std::set<std::string>{resolved});

  // The same file again: the resolved address stays, in the view and on the wire.
  auto reload = client.Get("/api/reload");
  ASSERT_TRUE(reload);
  ASSERT_EQ(reload->body, "ok");
  EXPECT_EQ(viewedIp(), resolved);
  const size_t afterReload = server.Records("Update").size();
  ASSERT_GE(server.WaitForRecords("Update", afterReload + 3, 20s).size(), afterReload + 3) << server.Output();
  EXPECT_EQ(Addresses(server, afterReload), std::set<std::string>{resolved});

  // A file that names an ip wins from the next reload on.
  config["ip"] = "10.1.2.3";
  std::ofstream(file) << config.dump();
  reload = client.Get("/api/reload");
  ASSERT_TRUE(reload);
  ASSERT_EQ(reload->body, "ok");
  EXPECT_EQ(viewedIp(), "10.1.2.3");
  const size_t afterEdit = server.Records("Update").size();
  // Values collected before the reload may still be on their way.
  ASSERT_GE(server.WaitForRecords("Update", afterEdit + 3, 20s).size(), afterEdit + 3) << server.Output();
  EXPECT_EQ(Addresses(server, afterEdit + 2), std::set<std::string>{"10.1.2.3"});

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace agent::testing_
