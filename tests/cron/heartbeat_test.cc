/*
 * Runs the alive-signal round and the version-report loop against a fake gRPC server, with their
 * waits passing on a manual clock that moves only when a test advances it. The loop code runs on a
 * second thread: a test waits until that thread sleeps on the clock, advances it, and later reads
 * the requests the fake server recorded and the captured log lines. The names listed under
 * "heartbeatns" decide whether a server is known, so changing them is how a test takes the server
 * away or brings it back.
 */
#include "cron/heartbeat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/grpc_test_support.h"
#include "support/manual_clock.h"

namespace agent::cron {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// The line a loop logs when it finds no heartbeat server listed.
std::string NoServerLine(const std::string& tags) {
  // Starts at the bracket that closes the log line's prefix, so the changing part in front of the
  // level need not be known.
  return "] [WARN]" + tags +
         " no heartbeat server known (shortname length to zk node empty): "
         "no heartbeat calls until the name service lists one";
}

// Polls `done` until it holds or ten seconds pass.
bool Eventually(const std::function<bool()>& done) {
  // Real time, not the manual clock: this waits for another thread to act, and the manual clock
  // would stand still meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class HeartbeatLoopTest : public grpc::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    grpc::testing::SetNames("heartbeatns", {server_.address()});
  }

  // One alive round of 1 ms, whose wait passes on the test's clock.
  void Round(int64_t& count, grpc::HbsPresence& servers) {
    std::thread round([&] { aliveRound(count, 1ms, servers, clock_); });
    // Advancing before the round sleeps could let the time pass unseen, and the join below would
    // then block.
    EXPECT_TRUE(clock_.AwaitIdle(1)) << "the round waits its period before it signals";
    clock_.Advance(1ms);
    round.join();
  }

  grpc::testing::FakeServer server_;
  testing_::ManualClock clock_;
};

TEST(AlivePeriodTest, FallsBackToAMinute) {
  // Zero and negative settings both give 60 seconds; 1 is the smallest value here that is kept as
  // it is.
  const std::pair<int64_t, int64_t> cases[] = {{0, 60}, {-5, 60}, {1, 1}, {30, 30}};
  for (const auto& [configured, seconds] : cases) EXPECT_EQ(AlivePeriod(configured).count(), seconds) << configured;
}

TEST_F(HeartbeatLoopTest, AliveCountsRiseThroughFailuresAndRestartAfterAYear) {
  // Atomic because the handler reads it while serving a call and the test thread changes it
  // between rounds.
  std::atomic<bool> down = false;
  server_.onAlive = [&](const quorvex3::HeartbeatAliveRequest& request, quorvex3::HeartbeatAliveResponse* response) {
    if (down) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "restarting");
    response->set_count(request.count());
    response->set_timestamp(1700000000);
    return ::grpc::Status::OK;
  };
  int64_t count = 0;
  grpc::HbsPresence servers("[cron][UpdateHeartbeatAlive]");
  Round(count, servers);
  // The failed round still uses up its number: it is sent as 2, and the next good round sends 3,
  // not 2 again.
  down = true;
  Round(count, servers);
  down = false;
  Round(count, servers);
  EXPECT_EQ(count, 3);

  // Setting the count directly spares half a million rounds. The next round sends 518400 and the
  // one after it starts again at 1; at one signal a minute, 518400 rounds make 360 days.
  count = kAliveCountLimit;
  Round(count, servers);  // the largest count ever sent
  Round(count, servers);  // preceded by the reset
  std::vector<int64_t> sent;
  for (const auto& request : server_.alives()) {
    EXPECT_EQ(request.ip(), "10.9.8.7");
    sent.push_back(request.count());
  }
  EXPECT_THAT(sent, ElementsAre(1, 2, 3, 518400, 1));

  EXPECT_THAT(LogLinesWith("] [ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 2: "
                           "rpc error: code = Unavailable desc = restarting"),
              SizeIs(1));
  // The duration is the 1 ms period written in nanoseconds, hence 1000000.
  EXPECT_THAT(LogLinesWith("] [INFO][cron][UpdateHeartbeatAlive] Count 3 alive signal got response, "
                           "timestamp: 1700000000, duration:1000000"),
              SizeIs(1));
  const auto lines = LogLines();
  // Index of the first line holding the text, or the number of lines if none does, so a result
  // below the size means it was found.
  auto position = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.contains(text); }) -
           lines.begin();
  };
  const auto reset =
      position("] [INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
  ASSERT_LT(reset, std::ssize(lines));
  // Also proves that the line exists, since a missing one would give the size, which is above
  // reset.
  EXPECT_LT(position("Count 518400 alive signal got response"), reset);
}

TEST_F(HeartbeatLoopTest, AliveSignalsPauseWhileNoServerIsListedAndSayItOncePerChange) {
  const std::vector<std::string> listed{server_.address()};
  const std::vector<std::string> none;
  int64_t count = 0;
  grpc::HbsPresence servers("[cron][UpdateHeartbeatAlive]");
  // Eight rounds, with a server listed in rounds 1, 5 and 6 only. The list is empty in two
  // separate stretches, rounds 2 to 4 and 7 to 8, which gives two warnings. The server comes back
  // once, in round 5; finding it in round 1 is no change and logs nothing.
  for (const auto* names : {&listed, &none, &none, &none, &listed, &listed, &none, &none}) {
    grpc::testing::SetNames("heartbeatns", *names);
    Round(count, servers);
  }
  EXPECT_EQ(count, 8) << "the count goes on, as after a failure";
  std::vector<int64_t> sent;
  for (const auto& request : server_.alives()) sent.push_back(request.count());
  EXPECT_THAT(sent, ElementsAre(1, 5, 6));

  EXPECT_THAT(LogLinesWith(NoServerLine("[cron][UpdateHeartbeatAlive]")), SizeIs(2));
  EXPECT_THAT(LogLinesWith("] [INFO][cron][UpdateHeartbeatAlive] a heartbeat server is known now: heartbeat calls go "
                           "ahead"),
              SizeIs(1));
  ExpectNoLineContains("[ERROR]");
}

TEST_F(HeartbeatLoopTest, VersionLoopSleepsUntilAServerIsListedAndThenReportsAtOnce) {
  grpc::testing::SetNames("heartbeatns", {});
  testing_::ManualClock clock;
  std::atomic<bool> ended = false;
  std::thread loop([&] {
    // The first argument is the tick and the second the pause after each report; they differ
    // widely so that the test can tell which one the loop is waiting for.
    ReportVersion(1s, 1ms, clock);
    ended = true;
  });

  EXPECT_TRUE(clock.AwaitIdle(1)) << "waiting for the first tick";
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return !LogLinesWith(NoServerLine("[cron][ReportVersion]")).empty(); }));
  // These five seconds pass while the loop waits for a server instead of a tick, which leaves one
  // missed tick behind for later.
  clock.Advance(5s);
  // False after 100 ms of real time means that no thread sleeps on the clock: the loop is waiting
  // for the name service.
  EXPECT_FALSE(clock.AwaitIdle(1, 100ms)) << "no tick is waited for while no server is listed";
  grpc::testing::SetNames("transferns", {"10.0.0.1:8433"});  // another short name changes: still none
  EXPECT_FALSE(clock.AwaitIdle(1, 100ms));
  EXPECT_THAT(server_.versions(), SizeIs(0));
  EXPECT_THAT(LogLinesWith(NoServerLine("[cron][ReportVersion]")), SizeIs(1));

  // Listed: the report goes out without waiting for a tick.
  grpc::testing::SetNames("heartbeatns", {server_.address()});
  EXPECT_TRUE(Eventually([&] { return !server_.versions().empty(); }));
  // Then as ever: a pause on the same clock after each report, then the next
  // tick (here the one missed during the wait comes at once, the next one a
  // second later), and the third report ends the loop.
  EXPECT_TRUE(clock.AwaitIdle(1));
  EXPECT_THAT(server_.versions(), SizeIs(1)) << "in the pause after the first report";
  // Ends only the pause. The missed tick is already due, so the second report needs no further
  // advance, and the loop is idle again in its second pause.
  clock.Advance(1ms);
  EXPECT_TRUE(clock.AwaitIdle(1));
  EXPECT_THAT(server_.versions(), SizeIs(2));
  // Moves the clock from 6.001 s to 7.001 s, past both the second pause and the next tick, so the
  // third report can go out.
  clock.Advance(1s);
  // A loop that went wrong ends too: the clock moves on until it has made its reports.
  for (int more = 0; !ended && more < 1000; ++more) {
    std::this_thread::sleep_for(10ms);
    clock.Advance(1s);
  }
  loop.join();
  EXPECT_THAT(server_.versions(), SizeIs(3));
  EXPECT_THAT(LogLinesWith("] [INFO][cron][ReportVersion] a heartbeat server is known now"), SizeIs(1));
  // Three reports succeed, yet the success line is logged once.
  EXPECT_THAT(LogLinesWith("] [INFO][cron][ReportVersion] Report version success"), SizeIs(1));
  ExpectNoLineContains("[ERROR]");
}

TEST_F(HeartbeatLoopTest, VersionLoopRetriesFailuresAndEndsAfterThreeReports) {
  std::atomic<int> calls = 0;
  server_.onVersion = [&](const quorvex3::ReportVersionRequest&, quorvex3::ReportVersionResponse*) {
    // Calls 1 to 4 fail and every later one succeeds.
    return ++calls <= 4 ? ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "not yet") : ::grpc::Status::OK;
  };
  std::atomic<bool> ended = false;
  std::thread loop([&] {
    // Tick and pause have the same length, so one advance of 5 ms is enough for whichever the loop
    // is in.
    ReportVersion(5ms, 5ms, clock_);
    ended = true;
  });
  // Every tick and pause passes when the clock moves past it.
  for (int waits = 0; !ended && waits < 1000; ++waits) {
    // The short limit makes the test look at ended again when the loop has finished and nobody
    // will sleep on the clock any more.
    if (clock_.AwaitIdle(1, 10ms)) clock_.Advance(5ms);
  }
  loop.join();
  const auto reports = server_.versions();
  // Failures do not count towards the three reports that end the loop, so 4 + 3 = 7 requests
  // arrive.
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
