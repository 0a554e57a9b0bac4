// The HTTP interface of the running agent binary, with a real ZooKeeper and
// the test server registered in it.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "integration/agent_process.h"
#include "support/loopback_port.h"
#include "support/promtool.h"
#include "support/test_server_process.h"
#include "support/zk_server.h"

namespace agent::testing_ {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string kStatsSuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

class HttpAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("http_agent_test." + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(server_.WaitForOutput("registered /quorvex3/heartbeat", 10s)) << server_.Output();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A configuration with the HTTP interface on `port`; collection is off so
  // that the counters stay as they were at start.
  std::string writeConfig(int port, bool httpEnabled = true) {
    json config = {
        {"ip", "127.0.0.1"},
        {"zk", zk_.ConnStr()},
        {"heartbeat", {{"ns", "/quorvex3/heartbeat"}, {"timeout", 2}, {"interval", 60}, {"alive_interval", 60}}},
        {"transfer", {{"ns", "/quorvex3/transfer"}, {"enabled", false}, {"timeout", 2}}},
        {"log", {{"logdir", (dir_ / "logs").string()}, {"loglevel", "INFO"}}},
        {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},  // never limit the test host
        {"http", {{"enabled", httpEnabled}, {"listen_port", port}}},
        {"package", {{"size", 100}, {"frequency", 10}, {"queuelen", 100}}},
        {"resend", {{"datadir", (dir_ / "spool").string()}, {"datadirgray", (dir_ / "spool_gray").string()}}},
    };
    const fs::path file = dir_ / "cfg.json";
    std::ofstream(file) << config.dump();
    return file.string();
  }

  fs::path dir_;
  ZkServer zk_;
  TestServerProcess server_{{"--zk", zk_.ConnStr(), "--register", "/quorvex3/transfer", "--register",
                             "/quorvex3/heartbeat"}};
};

TEST_F(HttpAgentTest, AdminRoutesStatsAndExposition) {
  const int port = FreeLoopbackPort();
  AgentProcess agent({"-c", writeConfig(port)}, dir_.string());
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();
  // ip is the loopback address: served once, named twice.
  EXPECT_NE(agent.err().find(fmt::format("[INFO][http][StartHttp] http listening 127.0.0.1:{} 127.0.0.1:{}\n", port,
                                         port)),
            std::string::npos)
      << agent.err();

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10s);

  // The statistics page right after start: every counter 0, empty plugin tables.
  auto stats = client.Get("/api/stats");
  ASSERT_TRUE(stats);
  auto page = json::parse(stats->body);
  EXPECT_EQ(page.size(), 8u);
  EXPECT_EQ(page["buildin"]["quorvex3.collect.build.in.data" + kStatsSuffix], 0);
  EXPECT_EQ(page["data"]["quorvex3.collect.failed.data" + kStatsSuffix], 0);
  EXPECT_EQ(page["plugin"]["quorvex3.collect.plugin.failed.num" + kStatsSuffix], json::object());
  EXPECT_EQ(page["proc"]["quorvex3.collect.LastUploadTime" + kStatsSuffix], 0);
  EXPECT_GE(page["proc"]["quorvex3.collect.tasks" + kStatsSuffix].get<int64_t>(), 1);

  auto version = client.Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_TRUE(RE2::FullMatch(version->body, R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.4\.6"\})"))
      << version->body;

  auto listing = client.Get("/api");
  ASSERT_TRUE(listing);
  EXPECT_EQ(json::parse(listing->body).size(), 12u);
  EXPECT_NE(listing->body.find("\"/debug/pprof\":\"pprof性能检测\""), std::string::npos);

  EXPECT_EQ(client.Get("/api/cache?type=Disk")->body, "\"No this Map\"");
  EXPECT_TRUE(json::parse(client.Get("/api/cache?type=proc")->body).is_array());
  EXPECT_TRUE(json::parse(client.Get("/api/collect")->body).is_object());

  EXPECT_EQ(client.Get("/debug/zk")->body, "\"\"");
  EXPECT_EQ(json::parse(client.Get("/api/config")->body)["zk"], "");
  EXPECT_EQ(client.Post("/api/reload", "", "text/plain")->status, 404);

  // The metrics route: valid exposition, its own counter at 1 after one scrape.
  auto first = client.Get("/api/metrics");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("\nprocess_resident_memory_bytes "), std::string::npos);
  EXPECT_EQ(first->body.find("sys_host_memory_"), std::string::npos);  // no memory collection yet
  auto second = client.Get("/api/metrics");
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("http_requests_total{code=\"200\",handler=\"prometheus\",method=\"get\"} 1\n"),
            std::string::npos)
      << second->body;
  const auto verdict = PromtoolCheck(second->body);
  EXPECT_TRUE(verdict.status == 0 || verdict.status == 3) << verdict.output;

  // A reload of a broken file keeps the agent and its configuration.
  std::ofstream(dir_ / "cfg.json") << "{\"zk\": ";
  auto reload = client.Get("/api/reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 500);
  EXPECT_EQ(client.Get("/api/version")->status, 200);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(HttpAgentTest, HeapRouteAnswersWithTcmallocSampling) {
  if (!AGENT_TCMALLOC) GTEST_SKIP() << "the agent is built without tcmalloc (AGENT_TCMALLOC=OFF, as under AGENT_SANITIZE)";
  const int port = FreeLoopbackPort();
  AgentProcess agent({"-c", writeConfig(port)}, dir_.string(), {{"TCMALLOC_SAMPLE_PARAMETER", "524288"}});
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();
  httplib::Client client("127.0.0.1", port);
  auto heap = client.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 200);
  // tcmalloc's sample, not the fallback texts.
  EXPECT_TRUE(RE2::PartialMatch(heap->body, R"(^heap profile: +\d+: +\d+ \[)")) << heap->body.substr(0, 300);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(HttpAgentTest, DisabledInterfaceOpensNoPort) {
  const int port = FreeLoopbackPort();
  AgentProcess agent({"-c", writeConfig(port, false)}, dir_.string());
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  EXPECT_FALSE(client.Get("/api/version"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(HttpAgentTest, TakenPortEndsTheAgent) {
  LoopbackPort taken(/*listening=*/true);
  AgentProcess agent({"-c", writeConfig(taken.port())}, dir_.string());
  EXPECT_EQ(agent.Wait(30s), 1);
  EXPECT_NE(agent.err().find("[ERROR][http][StartHttp] "), std::string::npos) << agent.err();
}

}  // namespace
}  // namespace agent::testing_
