#include "cron/heartbeat.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/grpc_test_support.h"

namespace agent::cron {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using namespace std::chrono_literals;

class HeartbeatLoopTest : public grpc::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    grpc::testing::SetNames("heartbeatns", {server_.address()});
  }
  grpc::testing::FakeServer server_;
};

TEST(AlivePeriodTest, FallsBackToAMinute) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 60}, {-5, 60}, {1, 1}, {30, 30}};
  for (const auto& [configured, seconds] : cases) EXPECT_EQ(AlivePeriod(configured).count(), seconds) << configured;
}

TEST_F(HeartbeatLoopTest, AliveCountsRiseThroughFailuresAndRestartAfterAYear) {
  std::atomic<bool> down = false;
  server_.onAlive = [&](const quorvex3::HeartbeatAliveRequest& request, quorvex3::HeartbeatAliveResponse* response) {
    if (down) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "restarting");
    response->set_count(request.count());
    response->set_timestamp(1700000000);
    return ::grpc::Status::OK;
  };
  int64_t count = 0;
  aliveRound(count, 1ms);
  down = true;
  aliveRound(count, 1ms);
  down = false;
  aliveRound(count, 1ms);
  EXPECT_EQ(count, 3);

  count = kAliveCountLimit;
  aliveRound(count, 1ms);  // the largest count ever sent
  aliveRound(count, 1ms);  // preceded by the reset
  std::vector<int64_t> sent;
  for (const auto& request : server_.alives()) {
    EXPECT_EQ(request.ip(), "10.9.8.7");
    sent.push_back(request.count());
  }
  EXPECT_THAT(sent, ElementsAre(1, 2, 3, 518400, 1));

  EXPECT_THAT(LogLinesWith("] [ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 2: "
                           "rpc error: code = Unavailable desc = restarting"),
              SizeIs(1));
  EXPECT_THAT(LogLinesWith("] [INFO][cron][UpdateHeartbeatAlive] Count 3 alive signal got response, "
                           "timestamp: 1700000000, duration:1000000"),
              SizeIs(1));
  const auto lines = LogLines();
  auto position = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.contains(text); }) - lines.begin();
  };
  const auto reset = position("] [INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
  ASSERT_LT(reset, std::ssize(lines));
  EXPECT_LT(position("Count 518400 alive signal got response"), reset);
}

TEST_F(HeartbeatLoopTest, VersionLoopRetriesFailuresAndEndsAfterThreeReports) {
  std::atomic<int> calls = 0;
  server_.onVersion = [&](const quorvex3::ReportVersionRequest&, quorvex3::ReportVersionResponse*) {
    return ++calls <= 4 ? ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "not yet") : ::grpc::Status::OK;
  };
  ReportVersion(5ms, 5ms);
  const auto reports = server_.versions();
  ASSERT_THAT(reports, SizeIs(7)) << "four failures, then three successes";
  for (const auto& report : reports) {
    EXPECT_EQ(report.ip(), "10.9.8.7");
    EXPECT_EQ(report.version(), "2.4.6");
  }
  EXPECT_THAT(LogLinesWith("] [INFO][cron][ReportVersion] Report version success"), SizeIs(1));
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][ReportVersion] report version to hbs " + server_.address() + " failed:"),
              SizeIs(4));
}

}  // namespace
}  // namespace agent::cron
