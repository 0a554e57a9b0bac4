// The ZooKeeper connection wrapper against a real ZooKeeper server.
#include "talvern/utils/zookeeper/zk_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "support/zk_server.h"

namespace agent::zookeeper {
namespace {

using namespace std::chrono_literals;
using testing_::ErrorText;
using testing_::LogCapture;
using testing_::ZkServer;

class ZkConnTest : public ::testing::Test {
 protected:
  void SetUp() override { SetConnectTimeout(300ms); }
  void TearDown() override { SetConnectTimeout(kConnectTimeout); }
};

TEST_F(ZkConnTest, FailedConnectionsGiveTheirErrorsAndLogLines) {
  testing_::LoopbackPort port;  // bound, never listening: refuses
  int refusing = port.port();
  std::string twoServers = fmt::format("127.0.0.1:{0},127.0.0.1:{0}", refusing);
  struct Case {
    std::string connStr;
    std::string error;
    std::string logLine;
  } cases[] = {
      {"", "connection string is empty", "connect zk server failed:connection string is empty\n"},
      {"127.0.0.1:abc", "Invalid argument", "connect zk server[\"[127.0.0.1:abc]\"] failed:Invalid argument\n"},
      {twoServers, fmt::format("connect zk server[\"[127.0.0.1:{0} 127.0.0.1:{0}]\"] timeout 10s", refusing),
       fmt::format("connect zk server:[\"[127.0.0.1:{0} 127.0.0.1:{0}]\"] timeout 10s\n", refusing)},
  };
  LogCapture log;
  for (const auto& c : cases) {
    auto conn = GetZkInstance(c.connStr);
    EXPECT_EQ(ErrorText(conn), c.error);
    EXPECT_NE(log.Text().find("[ERROR]" + c.logLine), std::string::npos) << c.logLine;
  }
}

// The only test that waits for the real connect timeout.
TEST_F(ZkConnTest, UnreachableServerIsGivenUpAfterTenSeconds) {
  SetConnectTimeout(kConnectTimeout);
  testing_::LoopbackPort port;  // bound, never listening: refuses
  int refusing = port.port();
  auto start = std::chrono::steady_clock::now();
  auto conn = GetZkInstance(fmt::format("127.0.0.1:{}", refusing));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ErrorText(conn), fmt::format("connect zk server[\"[127.0.0.1:{}]\"] timeout 10s", refusing));
  EXPECT_GE(waited, 9500ms);
}

TEST_F(ZkConnTest, ReadsDataAndChildren) {
  ZkServer server;
  std::string binary("a\0b", 3);
  std::string large(5000, 'x');  // more than the first read buffer
  ASSERT_TRUE(server.Create("/svc/binary", binary));
  ASSERT_TRUE(server.Create("/svc/large", large));
  ASSERT_TRUE(server.Create("/svc/empty"));

  auto conn = GetZkInstance(server.ConnStr());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ((*conn)->GetState(), State::HasSession);
  EXPECT_EQ((*conn)->GetNode("/svc/binary").value_or("?"), binary);
  EXPECT_EQ((*conn)->GetNode("/svc/large").value_or("?"), large);
  EXPECT_EQ((*conn)->GetNode("/svc/empty").value_or("?"), "");
  auto children = (*conn)->ListChildren("/svc");
  ASSERT_TRUE(children.has_value());
  std::sort(children->begin(), children->end());
  EXPECT_EQ(*children, (std::vector<std::string>{"binary", "empty", "large"}));

  EXPECT_EQ(ErrorText((*conn)->GetNode("")), "Invalid Path");
  EXPECT_EQ(ErrorText((*conn)->ListChildren("")), "Invalid Path");
  EXPECT_EQ(ErrorText((*conn)->GetNode("/svc/missing")), "no node");
  EXPECT_EQ(ErrorText((*conn)->ListChildren("/missing")), "no node");
  EXPECT_FALSE((*conn)->ChildrenW("/missing").has_value());
}

TEST_F(ZkConnTest, ChildWatchOutlivesReconnectAndFiresOnChange) {
  ZkServer server;
  ASSERT_TRUE(server.Create("/svc/a"));
  auto conn = GetZkInstance(server.ConnStr());
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(GetZkInstance(server.ConnStr()).value(), *conn);  // the live connection is reused

  auto watched = (*conn)->ChildrenW("/svc");
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(watched->children, std::vector<std::string>{"a"});

  // A restart breaks the connection but not the session: the client reports
  // Connecting to the watch, keeps it and arms it again after reconnecting.
  server.Stop();
  server.Start();
  ASSERT_EQ((*conn)->AwaitSession(std::chrono::steady_clock::now() + 5s), State::HasSession);
  EXPECT_FALSE(watched->watch->WaitFor(100ms).has_value());

  ASSERT_TRUE(server.Create("/svc/b"));
  auto event = watched->watch->WaitFor(5s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(fmt::format("{}", *event), "{Type:EventNodeChildrenChanged State:StateHasSession Path:/svc}");
  EXPECT_EQ(GetZkInstance(server.ConnStr()).value(), *conn);
}

TEST_F(ZkConnTest, ExpiredSessionEndsWatchAndIsReplaced) {
  ZkServer server;
  ASSERT_TRUE(server.Create("/svc/a", "data"));
  auto conn = GetZkInstance(server.ConnStr());
  ASSERT_TRUE(conn.has_value());
  auto watched = (*conn)->ChildrenW("/svc");
  ASSERT_TRUE(watched.has_value());

  // Ended by the server, not by waiting out the session: a client that
  // reconnects before the server's expiry check has run keeps its session.
  auto key = (*conn)->GetSessionKey();
  ASSERT_TRUE(server.ExpireSession(key.id, key.password));
  auto event = watched->watch->WaitFor(20s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::Session);
  EXPECT_EQ(event->state, State::Expired);
  EXPECT_EQ((*conn)->GetState(), State::Expired);

  // A read on the expired connection goes through a new one, which the pool keeps.
  EXPECT_EQ((*conn)->GetNode("/svc/a").value_or("?"), "data");
  auto fresh = GetZkInstance(server.ConnStr());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *conn);
  EXPECT_EQ((*fresh)->GetState(), State::HasSession);
  // The old connection is no longer in the pool: it cannot find a new one.
  EXPECT_EQ(ErrorText((*conn)->ListChildren("/svc")), "get connstr fail, conn is Invalid");
  EXPECT_EQ(GetZkInstance(server.ConnStr()).value(), *fresh);
}

TEST_F(ZkConnTest, ClosingAConnectionReleasesItsWatches) {
  ZkServer server;
  ASSERT_TRUE(server.Create("/svc"));
  auto conn = ZkConn::Dial({server.ConnStr()});
  ASSERT_TRUE(conn.has_value());
  ASSERT_EQ((*conn)->AwaitSession(std::chrono::steady_clock::now() + 5s), State::HasSession);
  auto watched = (*conn)->ChildrenW("/svc");
  ASSERT_TRUE(watched.has_value());
  conn->reset();
  auto event = watched->watch->WaitFor(0ms);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::NotWatching);
}

}  // namespace
}  // namespace agent::zookeeper
