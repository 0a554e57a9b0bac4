/*
 * Runs the heartbeat client's operations against a fake gRPC server and checks the request that
 * arrived, the reply or error handed back, and the lines logged on the way. The fixture registers
 * the server's address under a name, and the operations look that name up to find their
 * destination. Each test is one sequence on one server: later steps count on the pooled connection
 * that earlier calls left behind. The first test covers calls that succeed, the second a refused
 * call, a missed deadline and a name without addresses.
 */
#include "grpc/hbs.h"

#include <chrono>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "define/counters.h"
#include "grpc/connection.h"
#include "grpc_test_support.h"

namespace agent::grpc {
namespace {

using ::testing::SizeIs;

class HbsTest : public testing::ClientTest {
 protected:
  void SetUp() override {
    // The name has to point to the server before a test body runs, because the operations take
    // their destination from it and fail when it lists no address.
    ClientTest::SetUp();
    testing::SetNames("heartbeatns", {server_.address()});
  }
  testing::FakeServer server_;
};

TEST_F(HbsTest, OperationsSendTheirRequestsAndReturnTheResponses) {
  // The counter outlives a single test, so its starting value is kept and only the increase is
  // checked at the end.
  const int64_t created = define::HbsCreateGrpcConnections;
  const int64_t now = std::time(nullptr);

  auto alive = MineHeartbeatAlive(5, "10.9.8.7-mini");
  ASSERT_TRUE(alive) << alive.error().text();
  EXPECT_EQ(alive->count(), 5);
  ASSERT_THAT(server_.alives(), SizeIs(1));
  const auto aliveRequest = server_.alives()[0];
  EXPECT_EQ(aliveRequest.ip(), "10.9.8.7-mini");
  EXPECT_TRUE(testing::IsSessionId(aliveRequest.sessionid()));
  // The clock was read before the call, so a tolerance of 5 seconds covers a slow run.
  EXPECT_NEAR(aliveRequest.timestamp(), now, 5);
  // Session id and timestamp differ on each run, so the expected line is built from the request
  // the server received. The doubled braces are fmt escapes for single ones.
  EXPECT_THAT(LogLinesWith(fmt::format("] [DEBUG][grpc][MineHeartbeatAlive] request to hbs {},body: "
                                       R"({{"Ip":"10.9.8.7-mini","SessionId":"{}","TimeStamp":{},"Count":5}})",
                                       server_.address(), aliveRequest.sessionid(), aliveRequest.timestamp())),
              SizeIs(1));
  // The expected time is the request's own, so this matches only if the answer carries it back.
  EXPECT_THAT(
      LogLinesWith(fmt::format(
          R"(] [INFO][grpc][MineHeartbeatAlive] response from hbs {},body: {{"Ip":"10.9.8.7-mini","Count":5,"TimeStamp":{}}})",
          server_.address(), aliveRequest.timestamp())),
      SizeIs(1));

  ASSERT_TRUE(ReportVersion("10.9.8.7", "2.4.6"));
  ASSERT_THAT(server_.versions(), SizeIs(1));
  EXPECT_EQ(server_.versions()[0].version(), "2.4.6");
  // The searched text stops at the quote that opens the session id, because that value is
  // generated.
  EXPECT_THAT(
      LogLinesWith(fmt::format(
          R"(] [DEBUG][grpc][ReportVersion] request to hbs {},body: Ip: "10.9.8.7" Version: "2.4.6" SessionId: ")",
          server_.address())),
      SizeIs(1));
  EXPECT_THAT(LogLinesWith("] [DEBUG][grpc][ReportVersion] response from hbs " + server_.address()), SizeIs(1));

  // The handler has to be in place before the call. It copies the request's session id into the
  // answer, so the log check below again stops before that value.
  server_.onItems = [](const quorvex3::MonitorItemsRequest& request, quorvex3::MonitorItemsResponse* response) {
    auto* item = response->add_monitoritems();
    item->set_id(3);
    item->set_scriptname("disk.sh");
    response->add_monitorports(22);
    response->set_sessionid(request.sessionid());
    return ::grpc::Status::OK;
  };
  auto items = MinePlugins("10.9.8.7");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->monitoritems(0).scriptname(), "disk.sh");
  EXPECT_EQ(items->monitorports(0), 22u);
  EXPECT_THAT(
      LogLinesWith(fmt::format(
          R"(] [INFO][grpc][MinePlugins] response from hbs {},body: MonitorItems {{ Id: 3 ScriptName: "disk.sh" }} MonitorPorts: 22 SessionId: ")",
          server_.address())),
      SizeIs(1));

  // A fixed session id allows the whole logged body to be compared, up to its closing brace.
  server_.onKlog = [](const quorvex3::KernelLogConfRequest&, quorvex3::KernelLogConfResponse* response) {
    auto* conf = response->add_klogconfs();
    conf->set_id(1);
    conf->set_name("oom");
    conf->set_content("Out of memory");
    conf->set_modifytime(1700000000);
    conf->set_shortname("mem");
    response->set_sessionid("s1");
    return ::grpc::Status::OK;
  };
  auto klog = MineKernelLogKeywords("10.9.8.7minihost");
  ASSERT_TRUE(klog);
  EXPECT_EQ(klog->klogconfs(0).modifytime(), 1700000000) << "returned unchanged";
  ASSERT_THAT(server_.klogs(), SizeIs(1));
  EXPECT_EQ(server_.klogs()[0].ip(), "10.9.8.7minihost");
  EXPECT_NEAR(server_.klogs()[0].timestamp(), now, 5);
  // The logged form has no modify time although the reply carries one, so that field is checked on
  // the returned message above.
  EXPECT_THAT(
      LogLinesWith(fmt::format(
          R"(] [INFO][grpc][MineKernelLogKeywords] response from hbs {},body: {{"Items":[{{"Id":1,"Name":"oom","Content":"Out of memory","ShortName":"mem"}}],"SessionId":"s1"}})",
          server_.address())),
      SizeIs(1));

  // One connection served all four calls.
  EXPECT_EQ(define::HbsCreateGrpcConnections - created, 1);
  // The count is 1 only after the last call has given its connection back to the pool.
  EXPECT_EQ(HbsGrpcCache.GetConnNums().at(server_.address()), 1);
}

// Failures reach the caller with their status code. A call the server
// answered keeps its connection; one that hit its deadline closes it.
TEST_F(HbsTest, FailedCallsKeepTheirCodeAndOnlyAnsweredOnesTheirConnection) {
  server_.onAlive = [](const quorvex3::HeartbeatAliveRequest&, quorvex3::HeartbeatAliveResponse*) {
    return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "hbs down");
  };
  auto failed = MineHeartbeatAlive(1, "10.9.8.7");
  ASSERT_FALSE(failed);
  // The text joins the name of the status code and the server's message, while code() keeps the
  // number, which is 14 for UNAVAILABLE in gRPC.
  EXPECT_EQ(failed.error().text(), "rpc error: code = Unavailable desc = hbs down");
  EXPECT_EQ(failed.error().code(), 14);
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][MineHeartbeatAlive]get response from hbs " + server_.address() +
                           " failed: rpc error: code = Unavailable desc = hbs down"),
              SizeIs(1));
  EXPECT_EQ(HbsGrpcCache.GetConnNums().at(server_.address()), 1) << "a failed call does not clear the pool";

  // The handler does not answer in time, so the client's own deadline ends the call. It comes
  // after the refused call because it costs the pool the connection counted just above.
  server_.onKlog = [this](const quorvex3::KernelLogConfRequest&, quorvex3::KernelLogConfResponse*) {
    server_.Hang();
    return ::grpc::Status::OK;
  };
  const auto start = std::chrono::steady_clock::now();
  auto late = MineKernelLogKeywords("10.9.8.7");  // heartbeat.timeout is 1 second
  // The limit leaves 1.5 seconds of slack over the 1 second timeout for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(late.error().code(), 4);
  // at() throws for a missing key, so this pool must still list the address, with a count of zero.
  EXPECT_EQ(HbsGrpcCache.GetConnNums().at(server_.address()), 0) << "not given back after its deadline";

  // With no address under the name, the operation fails before it can call anything. That is why
  // the error has code 0 and the server sees no request.
  nameservice::nameContainer().SetNameBatch("heartbeatns", {}, {});
  auto noServer = MinePlugins("10.9.8.7");
  ASSERT_FALSE(noServer);
  EXPECT_EQ(noServer.error().text(), "shortname length to zk node empty");
  EXPECT_EQ(noServer.error().code(), 0) << "not a call's status";
  EXPECT_THAT(server_.items(), SizeIs(0));
}

}  // namespace
}  // namespace agent::grpc
