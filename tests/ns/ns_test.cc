// The start-up entry of the name service against a real ZooKeeper server.
#include "ns/ns.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/zk_server.h"
#include "talvern/utils/zookeeper/zk_conn.h"

namespace agent::ns {
namespace {

using namespace std::chrono_literals;
using testing_::LogCapture;
using testing_::ZkServer;

// A failed lookup and an empty list both come back as an empty vector; LookupError tells the
// reasons apart. Sorting makes comparisons independent of the order in which ZooKeeper lists the
// children.
std::vector<uint32_t> Ports(const std::string& shortName) {
  std::vector<uint32_t> ports;
  for (const auto& content :
       nameservice::GetAllInstance(shortName).value_or(std::vector<nameservice::NameNodeContent>{})) {
    ports.push_back(content.port());
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::string LookupError(const std::string& shortName) {
  return testing_::ErrorText(nameservice::GetAllInstance(shortName));
}

// Polls `done` until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is looked at only after a failed poll, so `done` runs at least once even with a
    // limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void UseConfig(const std::string& zk, const std::string& gray = "") {
  config::GlobalConfig record;
  record.zk = zk;
  record.heartbeat.ns = "/quorvex3/heartbeat";
  record.transfer.ns = "/quorvex3/transfer";
  record.transfer.gray = gray;
  config::SetConfig(record);
}

TEST(BuildNameTable, GrayOnlyWhenSet) {
  config::GlobalConfig record;
  // The heartbeat and transfer names are in the table even while their nodes are empty; only the
  // gray name depends on being set.
  EXPECT_EQ(BuildNameTable(record), (nameservice::NameTable{{"heartbeatns", ""}, {"transferns", ""}}));
  record.heartbeat.ns = "/hb";
  record.transfer.ns = "/tr";
  record.transfer.gray = "/gray";
  EXPECT_EQ(BuildNameTable(record),
            (nameservice::NameTable{{"heartbeatns", "/hb"}, {"transferns", "/tr"}, {"transfergray", "/gray"}}));
}

TEST(InitNameService, DiscoversServersAndFollowsTheirChildren) {
  ZkServer server;
  ASSERT_TRUE(server.CreateInstance("/quorvex3/transfer/t1", "127.0.0.1", 8433));
  ASSERT_TRUE(server.CreateInstance("/quorvex3/transfer/t2", "127.0.0.1", 8434));
  ASSERT_TRUE(server.CreateInstance("/quorvex3/heartbeat/h1", "127.0.0.1", 8435));
  UseConfig(server.ConnStr());
  LogCapture log;
  InitNameService(std::chrono::hours(1));  // only the watches can bring changes

  auto transfer = nameservice::GetInstance("transferns");
  ASSERT_TRUE(transfer.has_value());
  EXPECT_EQ(transfer->ip, "127.0.0.1");
  // Which of the two servers is picked is left open, so either port passes.
  EXPECT_TRUE(transfer->port == 8433 || transfer->port == 8434) << transfer->port;
  EXPECT_EQ(Ports("transferns"), (std::vector<uint32_t>{8433, 8434}));
  EXPECT_EQ(Ports("heartbeatns"), std::vector<uint32_t>{8435});
  EXPECT_FALSE(nameservice::GetInstance("transfergray").has_value());
  // A name that was never registered gives this error; a registered name whose node has lost its
  // last child gives the "length" one, checked further down.
  EXPECT_EQ(LookupError("transfergray"), "shortname to zk node empty");

  ASSERT_TRUE(server.CreateInstance("/quorvex3/transfer/t3", "127.0.0.1", 8436));
  // The watch fires on another thread, so the new list is polled for. With a refresh period of one
  // hour, nothing else could add the third server within the second.
  EXPECT_TRUE(Eventually([] { return Ports("transferns").size() == 3; }, 1s)) << Ports("transferns").size();

  ASSERT_TRUE(server.Delete("/quorvex3/heartbeat/h1"));
  EXPECT_TRUE(Eventually([] { return LookupError("heartbeatns") == "shortname length to zk node empty"; }, 1s));
  // The deletion under heartbeat must leave the transfer list as it was, t3 included.
  EXPECT_EQ(Ports("transferns"), (std::vector<uint32_t>{8433, 8434, 8436}));

  EXPECT_NE(log.Text().find("[INFO]cat watcher {Type:EventNodeChildrenChanged State:StateHasSession "
                            "Path:/quorvex3/heartbeat}\n"),
            std::string::npos);
}

TEST(InitNameService, RegistersGrayWhenSet) {
  ZkServer server;
  ASSERT_TRUE(server.CreateInstance("/quorvex3/gray/g1", "127.0.0.1", 9433));
  UseConfig(server.ConnStr(), "/quorvex3/gray");
  InitNameService(std::chrono::hours(1));
  EXPECT_EQ(Ports("transfergray"), std::vector<uint32_t>{9433});
}

// "/debug/transfer" (or a reload) moves transferns at the next refresh, with a
// watch on the new node; the old node's watch ends instead of bringing its
// servers back.
TEST(InitNameService, ANewTransferNodeIsFollowedFromTheNextRefresh) {
  ZkServer server;
  ASSERT_TRUE(server.CreateInstance("/quorvex3/heartbeat/h1", "127.0.0.1", 8530));
  ASSERT_TRUE(server.CreateInstance("/quorvex3/transfer/t1", "127.0.0.1", 8531));
  ASSERT_TRUE(server.CreateInstance("/quorvex3/transfer2/u1", "127.0.0.1", 8532));
  UseConfig(server.ConnStr());
  LogCapture log;
  static auto* clock = new testing_::ManualClock;  // the refresh task outlives the test
  InitNameService(kRefreshPeriod, *clock);
  ASSERT_EQ(Ports("transferns"), std::vector<uint32_t>{8531});

  config::SetTransferNs("/quorvex3/transfer2");
  // SetTransferNs changes the configuration only; moving the clock by one period triggers the
  // refresh that reads it. AwaitIdle then waits for the task to be back waiting on the clock, so
  // the checks after it need no polling.
  clock->Advance(kRefreshPeriod);
  ASSERT_TRUE(clock->AwaitIdle(1));
  EXPECT_EQ(Ports("transferns"), std::vector<uint32_t>{8532});
  EXPECT_EQ(Ports("heartbeatns"), std::vector<uint32_t>{8530});

  // The clock stands still from here on, so 8533 can arrive only through a watch on the new node.
  ASSERT_TRUE(server.CreateInstance("/quorvex3/transfer2/u2", "127.0.0.1", 8533));
  EXPECT_TRUE(Eventually(
      [] {
        return Ports("transferns") == std::vector<uint32_t>{8532, 8533};
      },
      10s))
      << Ports("transferns").size();

  // This child fires the watch still set on the old node. Its handler has to see that transferns
  // points elsewhere and log the end of the watch; once that line is there, 8534 must not have
  // entered the list.
  ASSERT_TRUE(server.CreateInstance("/quorvex3/transfer/t2", "127.0.0.1", 8534));
  const std::string ended = "transferns follows another node now, the watch of /quorvex3/transfer ends";
  EXPECT_TRUE(Eventually([&] { return log.Text().find(ended) != std::string::npos; }, 10s)) << log.Text();
  EXPECT_EQ(Ports("transferns"), (std::vector<uint32_t>{8532, 8533}));
}

TEST(InitNameService, RefreshPicksUpZooKeeperOnceReachable) {
  ZkServer server;
  ASSERT_TRUE(server.CreateInstance("/quorvex3/transfer/t1", "127.0.0.1", 7433));
  // The instance is created before the stop and not again after the start, so the test relies on
  // the server keeping its data and its address in between.
  server.Stop();
  // The timeout is process-wide: 200 ms lets the start-up give up quickly, and the last line of
  // the test restores the default for later tests.
  zookeeper::SetConnectTimeout(200ms);
  UseConfig(server.ConnStr());
  LogCapture log;
  InitNameService(500ms);
  // Only the absence of 7433 is checked, not an empty list, because the name table is shared by
  // the whole process and an earlier test may have filled it.
  EXPECT_NE(Ports("transferns"), std::vector<uint32_t>{7433});
  EXPECT_NE(log.Text().find("timeout 10s"), std::string::npos);

  server.Start();
  // At one refresh every 500 ms, ten seconds leave room for about twenty attempts.
  EXPECT_TRUE(Eventually([] { return Ports("transferns") == std::vector<uint32_t>{7433}; }, 10s));
  zookeeper::SetConnectTimeout(zookeeper::kConnectTimeout);
}

}  // namespace
}  // namespace agent::ns
