#include "http/baremetal.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "define/counters.h"
#include "grpc/grpc_test_support.h"
#include "http/push.h"
#include "support/loopback_port.h"
#include "support/netns.h"
#include "support/served_listener.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using ::testing::SizeIs;

constexpr char kAgentIp[] = "10.1.2.3";

// Answers like the bare-metal listener, on the address the test gives.
class BareMetalTest : public grpc::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    grpc::testing::SetNames("heartbeatns", {server_.address()});
    server_.onItems = [](const quorvex3::MonitorItemsRequest&, quorvex3::MonitorItemsResponse* response) {
      response->add_monitorports(22);
      response->add_monitorports(8080);
      auto* sshd = response->add_monitorprocesses();
      sshd->set_processname("sshd");
      sshd->set_processtype(1);
      response->add_monitorprocesses()->set_processname("cron");
      response->add_monitoritems()->set_scriptname("a.sh");
      return ::grpc::Status::OK;
    };
    server_.onKlog = [](const quorvex3::KernelLogConfRequest&, quorvex3::KernelLogConfResponse* response) {
      auto* rule = response->add_klogconfs();
      rule->set_id(1);
      rule->set_name("oom");
      rule->set_content("Out of memory");
      rule->set_shortname("oom");
      response->set_sessionid("k1");
      return ::grpc::Status::OK;
    };
    Configure([&](config::GlobalConfig& c) {
      c.ip = kAgentIp;
      c.transfer.addr = server_.address();
    });
  }

  grpc::testing::FakeServer server_;
};

// The router served in-process on 127.0.0.1.
class RouterTest : public BareMetalTest {
 protected:
  void SetUp() override {
    BareMetalTest::SetUp();
    router4BareMetal(http_);
    port_ = serving_.emplace(http_).port();
  }
  void TearDown() override {
    serving_.reset();
    BareMetalTest::TearDown();
  }

  // From the loopback address `from` (any when empty).
  httplib::Result Post(const std::string& path, const std::string& body, const std::string& from = "") {
    httplib::Client client("127.0.0.1", port_);
    if (!from.empty()) client.set_interface(from);
    return client.Post(path.c_str(), body, "application/json");
  }

  Listener http_;
  std::optional<testing_::ServedListener> serving_;
  int port_ = 0;
};

TEST_F(RouterTest, RelaysWithTheMiniHostIdentities) {
  httplib::Client client("127.0.0.1", port_);
  auto host = client.Get("/host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 200);
  EXPECT_EQ(host->body, R"("10.1.2.3")");

  // The mini host's own Ip is replaced; capital letters and tags without "="
  // are allowed on this route.
  auto upload = Post("/upload", R"({"Ip":"192.168.101.7","SessionId":"m1","Token":"tk",
      "MetricValues":[{"Metric":"Mini.CPU","Endpoint":"mini1","Tags":"x","Value":3,"Timestamp":9}]})");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 200);
  EXPECT_EQ(upload->body, R"({"Message":"ok","RetCode":0,"SessionId":"m1","Total":1})");
  ASSERT_THAT(server_.updates(), SizeIs(1));
  EXPECT_EQ(server_.updates()[0].ip(), "10.1.2.3-minihost");
  EXPECT_EQ(server_.updates()[0].token(), "tk");

  auto alive = Post("/heartbeat", R"({"Ip":"x","Count":41,"SessionId":"s"})");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->body, R"({"Message":"ok","RetCode":0})");
  ASSERT_THAT(server_.alives(), SizeIs(1));
  EXPECT_EQ(server_.alives()[0].ip(), "10.1.2.3-mini");
  EXPECT_EQ(server_.alives()[0].count(), 41);

  auto process = Post("/process", R"({"Ip":"x","AgentVersion":"1"})");
  ASSERT_TRUE(process);
  EXPECT_EQ(process->status, 200);
  EXPECT_EQ(process->body, R"({"Message":"ok","Port":[22,8080],"Process":[{"ProcessName":"sshd","ProcessType":1},)"
                           R"({"ProcessName":"cron"}],"RetCode":0})");
  ASSERT_THAT(server_.items(), SizeIs(1));
  EXPECT_EQ(server_.items()[0].ip(), "10.1.2.3-mini");

  auto klog = Post("/klog", "anything at all");
  ASSERT_TRUE(klog);
  EXPECT_EQ(klog->status, 200);
  EXPECT_EQ(klog->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(klog->body, R"({"DataSet":{"KlogConfs":[{"Id":1,"Name":"oom","Content":"Out of memory",)"
                        R"("ShortName":"oom"}],"SessionId":"k1"},"Message":"ok","RetCode":0})");
  ASSERT_THAT(server_.klogs(), SizeIs(1));
  EXPECT_EQ(server_.klogs()[0].ip(), "minihost");
}

TEST_F(RouterTest, Refusals) {
  const int64_t failed = define::ThirdPartFailedNum;
  struct Case {
    std::string path;
    std::string body;
    std::string reply;
    int64_t counted;
  };
  const Case cases[] = {
      {"/upload", "{", R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"/upload", R"({"MetricValues":[null]})", R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"/upload", R"({"SessionId":"z","MetricValues":[{"Metric":"m","Timestamp":1}]})",
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"z","Total":1})", 0},
      {"/upload", R"({"MetricValues":[{"Metric":"m","Endpoint":"a|b","Timestamp":1}]})",
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"","Total":1})", 0},
      {"/upload", R"({"SessionId":"z","MetricValues":[{"Metric":"m","Endpoint":"e"}]})",
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"z","Total":1})", 1},
      {"/upload", R"({"MetricValues":[{"Metric":"m","Endpoint":"e","Timestamp":1}]})",
       R"({"Message":"Third part request token is empty","RetCode":110107,"SessionId":"","Total":1,"Valid":0})", 1},
      {"/heartbeat", "not json", R"({"Message":"Invalid data Format","RetCode":110102})", 0},
      {"/process", R"({"Ip":1})", R"({"Message":"Invalid data Format","RetCode":110102})", 0},
  };
  // Each client's first refusal is logged; the same refusals again from one
  // client within the minute are answered alike and log nothing.
  int64_t counted = 0;
  for (const char* from : {"", "127.0.0.2"}) {
    int client = 10;
    for (const auto& c : cases) {
      auto res = Post(c.path, c.body, *from ? from : fmt::format("127.0.0.{}", client++));
      ASSERT_TRUE(res) << c.body;
      EXPECT_EQ(res->status, 400) << c.body;
      EXPECT_EQ(res->body, c.reply) << c.body;
      counted += c.counted;
    }
  }
  EXPECT_EQ(define::ThirdPartFailedNum - failed, counted);
  EXPECT_TRUE(server_.updates().empty());
  EXPECT_THAT(
      LogLinesWith(R"([ERROR][http][Upload4MiniHost]z, check data failed, <nil>, data: Metric: "m" Endpoint: "e")"),
      SizeIs(1));
  EXPECT_THAT(LogLinesWith("[ERROR][http][Upload4MiniHost] Invalid data Format: "), SizeIs(3));
  EXPECT_THAT(LogLinesWith("[ERROR][http][Heartbeat4MiniHost] Invalid data Format: "), SizeIs(1));
  EXPECT_THAT(LogLinesWith("[ERROR][http][ProcessCollectTask4MiniHost] Invalid data Format: "), SizeIs(1));
  EXPECT_THAT(LogLinesWith(", 10.1.2.3-minihost ThirdPartUpload failed, err: Third part request token is empty"),
              SizeIs(2));

  // The heartbeat servers failing.
  grpc::testing::SetNames("heartbeatns", {});
  EmptyPools();
  const std::pair<std::string, std::string> down[] = {
      {"/heartbeat", R"({"Message":"Invalid data Format","RetCode":110114})"},
      {"/process", R"({"Message":"Invalid data Format","RetCode":110114})"},
      {"/klog", R"({"Message":"Error data","RetCode":110101})"},
  };
  for (const auto& [path, reply] : down) {
    auto res = Post(path, "{}");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 400) << path;
    EXPECT_EQ(res->body, reply) << path;
  }
  EXPECT_THAT(LogLinesWith("[ERROR][http][Heartbeat4MiniHost] Send heartbeat info failed, err: "), SizeIs(1));
  EXPECT_THAT(LogLinesWith("[ERROR][http][KLogConfMiniHost] get raw data error: "), SizeIs(1));
}

TEST_F(RouterTest, EmptyListsAreNull) {
  server_.onItems = [](const quorvex3::MonitorItemsRequest&, quorvex3::MonitorItemsResponse*) {
    return ::grpc::Status::OK;
  };
  auto process = Post("/process", "{}");
  ASSERT_TRUE(process);
  EXPECT_EQ(process->body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");
}

// The listener itself on 192.168.101.1, inside a network namespace of its own.
using testing_::InsideNamespace;
using testing_::NamespacesAvailable;
using testing_::RunInsideNamespace;

TEST_F(BareMetalTest, ListensOnThePrivateAddressInsideANamespace) {
  if (!InsideNamespace()) {
    if (!NamespacesAvailable()) GTEST_SKIP() << "no unprivileged network namespace (unshare -rn) on this machine";
    EXPECT_EQ(RunInsideNamespace(kBareMetalHost), 0);
    return;
  }
  const int port = testing_::FreeLoopbackPort();
  Configure([&](config::GlobalConfig& c) { c.http.listen_port = port; });
  startHttp4BareMetal();

  httplib::Client client(kBareMetalHost, port);
  auto host = client.Get("/host");
  for (int i = 0; i < 100 && !host; ++i) {
    std::this_thread::sleep_for(20ms);
    host = client.Get("/host");
  }
  ASSERT_TRUE(host) << "nothing answers on 192.168.101.1:" << port;
  EXPECT_EQ(host->body, R"("10.1.2.3")");

  auto upload = client.Post("/upload", R"({"Token":"tk","MetricValues":[{"Metric":"m","Endpoint":"e","Timestamp":1}]})",
                            "application/json");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 200);
  ASSERT_THAT(server_.updates(), SizeIs(1));
  EXPECT_EQ(server_.updates()[0].ip(), "10.1.2.3-minihost");
  auto alive = client.Post("/heartbeat", R"({"Count":3})", "application/json");
  ASSERT_TRUE(alive);
  ASSERT_THAT(server_.alives(), SizeIs(1));
  EXPECT_EQ(server_.alives()[0].ip(), "10.1.2.3-mini");

  // Nothing of it listens on the loopback address.
  httplib::Client loopback("127.0.0.1", port);
  EXPECT_FALSE(loopback.Get("/host"));
}

TEST_F(BareMetalTest, MissingAddressIsLoggedAndTheAgentGoesOn) {
  if (!InsideNamespace()) {
    if (!NamespacesAvailable()) GTEST_SKIP() << "no unprivileged network namespace (unshare -rn) on this machine";
    EXPECT_EQ(RunInsideNamespace(""), 0);
    return;
  }
  const int port = testing_::FreeLoopbackPort();
  auto served = serveBareMetal(kBareMetalHost, port);
  ASSERT_FALSE(served);
  const std::string expected = fmt::format("listen tcp 192.168.101.1:{}: bind: Cannot assign requested address", port);
  EXPECT_EQ(served.error().text(), expected);
  EXPECT_THAT(
      LogLinesWith(fmt::format("[ERROR][http][startHttp4BareMetal] http server listen 192.168.101.1:{} failed, err: {}",
                               port, expected)),
      SizeIs(1));

  Configure([&](config::GlobalConfig& c) { c.http.listen_port = port; });
  startHttp4BareMetal();
  for (int i = 0; i < 100 && LogLinesWith("bare-metal listener failed:").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_THAT(LogLinesWith("[ERROR][http][StartHttp] bare-metal listener failed: " + expected), SizeIs(1));
}

}  // namespace
}  // namespace agent::http
