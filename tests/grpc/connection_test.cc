/*
 * Checks how GrpcCache lends, takes back and drops connections, and which address texts Dial
 * accepts. A borrow through GetOneConn or GetOneHbsConn returns a connection that goes back with
 * conn.Close(); GetConnNums then shows the idle connections per address, which is how the tests
 * tell pooled from closed. Each pool test builds its own GrpcCache, but the name service is
 * process-wide, so names are set before the call that reads them. Several checks count log lines,
 * so the log texts are tested too.
 */
#include "grpc/connection.h"

#include <unistd.h>

#include <chrono>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/dialoptions.h"
#include "grpc_test_support.h"
#include "support/manual_clock.h"

namespace agent::grpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using Nums = std::map<std::string, int64_t>;

class PoolTest : public testing::ClientTest {};

// Lets a channel try to connect to an address that refuses, which leaves it in
// TRANSIENT_FAILURE.
void WaitUnusable(const std::shared_ptr<Channel>& channel) {
  EXPECT_FALSE(channel->Connect(std::chrono::steady_clock::now() + std::chrono::seconds(10)).ok());
  ASSERT_EQ(channel->GetState(), ConnectivityState::kTransientFailure);
}

// Addresses that are never called: their channels stay IDLE, which is usable.
const std::string kA = "127.0.0.1:7001";
const std::string kB = "127.0.0.1:7002";

// An idle connection to another address wins over a new dial to the requested one. Callers
// therefore learn their peer from conn.addr, not from the address they passed.
TEST_F(PoolTest, TransferPoolReusesAnyIdleConnectionFirst) {
  GrpcCache pool;
  auto first = pool.GetOneConn(kA);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->isNewCreated);
  EXPECT_EQ(first->existedAddr, "");
  EXPECT_EQ(first->conn.addr, kA);
  // Dialling creates the key, and the number counts idle connections only, so the lent one leaves
  // it at 0.
  EXPECT_EQ(pool.GetConnNums(), (Nums{{kA, 0}}));
  EXPECT_THAT(pool.GetConnInfo(), IsEmpty());
  first->conn.Close();
  first->conn.Close();  // a second give-back does nothing
  EXPECT_EQ(pool.GetConnNums(), (Nums{{kA, 1}}));
  auto info = pool.GetConnInfo();
  ASSERT_EQ(info[kA].size(), 1u);
  EXPECT_TRUE(testing::HasShape(info[kA][0], "9999-99-99 99:99:99")) << info[kA][0];

  // Another address is requested, but the idle connection is reused.
  auto reused = pool.GetOneConn(kB);
  ASSERT_TRUE(reused);
  EXPECT_FALSE(reused->isNewCreated);
  EXPECT_EQ(reused->existedAddr, kA);
  EXPECT_EQ(reused->conn.addr, kA);
  // With nothing idle, the requested address is dialled.
  auto dialled = pool.GetOneConn(kB);
  ASSERT_TRUE(dialled);
  EXPECT_TRUE(dialled->isNewCreated);
  EXPECT_EQ(dialled->conn.addr, kB);
  EXPECT_EQ(pool.GetConnNums(), (Nums{{kA, 0}, {kB, 0}}));
  reused->conn.Close();
  dialled->conn.Close();
  EXPECT_EQ(pool.GetConnNums(), (Nums{{kA, 1}, {kB, 1}}));
  // Of the three borrows only the second took a connection from the pool, and the line names the
  // address it got, not the kB that was asked for.
  EXPECT_THAT(LogLinesWith("] [INFO][grpc][GetOneConn] status info,status:IDLE, addr:" + kA), ::testing::SizeIs(1));
}

TEST_F(PoolTest, UnusableConnectionsAreClosedNotLent) {
  const std::string closed = testing::ClosedAddress();
  GrpcCache pool;

  // Gone bad while lent: closed when given back.
  auto lent = pool.GetOneConn(closed);
  ASSERT_TRUE(lent);
  WaitUnusable(lent->conn.C);
  lent->conn.Close();
  EXPECT_EQ(pool.GetConnNums(), (Nums{{closed, 0}}));

  // Gone bad while idle: dropped by the next borrow, which dials the requested address.
  auto idle = pool.GetOneConn(closed);
  ASSERT_TRUE(idle);
  // This copy of the channel outlives the give-back, so the test can drive it to failure while it
  // lies in the pool.
  auto channel = idle->conn.C;
  idle->conn.Close();
  EXPECT_EQ(pool.GetConnNums(), (Nums{{closed, 1}}));
  WaitUnusable(channel);
  auto fresh = pool.GetOneConn(kA);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->isNewCreated);
  EXPECT_EQ(fresh->existedAddr, "");
  EXPECT_EQ(fresh->conn.addr, kA);
  EXPECT_EQ(pool.GetConnNums(), (Nums{{closed, 0}, {kA, 0}}));
  // One line for two bad connections: the one closed on its return does not log this, the one
  // found by a borrow does.
  EXPECT_THAT(LogLinesWith("[ERROR][grpc][GetOneConn] grpcConn from pool is not available, addr:" + closed),
              ::testing::SizeIs(1));
  EXPECT_EQ(StateName(channel->GetState()), std::string("TRANSIENT_FAILURE"));
}

// A connection that sat idle for long is pinged before it is lent: one whose
// peer stopped answering (without closing) is dropped after the ping's bound
// and the borrow dials anew, in both pools.
TEST_F(PoolTest, ConnectionsIdleForLongArePingedAndDroppedWhenSilent) {
  testing::FakeServer answering;
  // Connections complete in the listener's backlog and are never read or closed.
  const testing::LoopbackListener silent = testing::ListenOnLoopback();
  ASSERT_GE(silent.fd, 0);
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.port);
  struct Case {
    const char* name;
    std::string address;
    bool heartbeatPool;
    bool kept;
  };
  const Case cases[] = {
      {"answering peer, transfer pool", answering.address(), false, true},
      {"silent peer, transfer pool", silentAddress, false, false},
      {"silent peer, heartbeat pool", silentAddress, true, false},
  };
  for (const auto& c : cases) {
    // Declared before the pool, which goes on reading it and must be destroyed first.
    testing_::ManualClock time;
    GrpcCache pool(time);
    testing::SetNames("heartbeatns", {c.address});
    auto borrow = [&] { return c.heartbeatPool ? pool.GetOneHbsConn() : pool.GetOneConn(c.address); };
    auto first = borrow();
    ASSERT_TRUE(first) << c.name;
    const std::shared_ptr<Channel> channel = first->conn.C;
    // A channel that never connected would stay IDLE and tell nothing about a silent peer. The
    // kernel completes the handshake for the silent listener too.
    ASSERT_TRUE(channel->Connect(std::chrono::steady_clock::now() + std::chrono::seconds(10)).ok()) << c.name;
    first->conn.Close();

    // Idle for exactly the bound is not yet long: the silent peers would fail a ping here, yet the
    // same channel comes back.
    time.Advance(kPingAfterIdle);
    auto soon = borrow();
    ASSERT_TRUE(soon) << c.name;
    EXPECT_EQ(soon->conn.C, channel) << c.name << ": not idle for long, lent unchecked";
    soon->conn.Close();

    // Counted from the return of soon, this is one second past the bound, so the borrow pings
    // first.
    time.Advance(kPingAfterIdle + std::chrono::seconds(1));
    auto later = borrow();
    ASSERT_TRUE(later) << c.name;
    EXPECT_EQ(later->conn.C == channel, c.kept) << c.name;
    EXPECT_EQ(later->isNewCreated, !c.kept) << c.name;
    EXPECT_EQ(channel->GetState(), c.kept ? ConnectivityState::kReady : ConnectivityState::kTransientFailure) << c.name;
  }
  // One line for each silent case: the heartbeat pool also logs under GetOneConn.
  EXPECT_THAT(LogLinesWith("[ERROR][grpc][GetOneConn] grpcConn from pool is not available, addr:" + silentAddress),
              ::testing::SizeIs(2));
  ::close(silent.fd);
}

TEST_F(PoolTest, ClearConnClosesIdleConnectionsAndLentOnesOnTheirReturn) {
  GrpcCache pool;
  auto lent = pool.GetOneConn(kB);
  auto idle = pool.GetOneConn(kB);
  ASSERT_TRUE(lent && idle);
  idle->conn.Close();
  EXPECT_EQ(pool.GetConnNums(), (Nums{{kB, 1}}));

  // Clearing removes the key itself, whereas a dropped connection leaves it at 0. The missing key
  // is why the lent connection is not pooled on its return. kA was never dialled and may still be
  // listed.
  pool.ClearConn({kB, kA});
  EXPECT_THAT(pool.GetConnNums(), IsEmpty());
  lent->conn.Close();
  EXPECT_THAT(pool.GetConnNums(), IsEmpty()) << "no key: the lent connection is closed";

  // A new dial creates the key again; connections given back are pooled again.
  auto again = pool.GetOneConn(kB);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->isNewCreated);
  again->conn.Close();
  EXPECT_EQ(pool.GetConnNums(), (Nums{{kB, 1}}));
}

// Unlike the transfer pool, this one does not swap in an idle connection of another address: the
// ring decides the server, and only that server's connections are reused.
TEST_F(PoolTest, HeartbeatPoolUsesTheServerOfTheRing) {
  GrpcCache pool;
  auto other = pool.GetOneConn(kA);
  ASSERT_TRUE(other);
  other->conn.Close();

  // Computed independently: the ring over these three gives 10.9.8.7 the first.
  testing::SetNames("heartbeatns", {"10.0.0.2:6030", "10.0.0.1:6030", "10.0.0.3:6030"});
  auto chosen = pool.GetOneHbsConn();
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_TRUE(chosen->isNewCreated);
  // The key is the agent's IP, which the fixture sets to 10.9.8.7. hash_ring_test.cc expects the
  // same owner for this key and these members.
  EXPECT_EQ(chosen->conn.addr, "10.0.0.1:6030");
  EXPECT_EQ(pool.GetConnNums(), (Nums{{"10.0.0.1:6030", 0}, {kA, 1}}))
      << "the idle connection of another address stays";
  chosen->conn.Close();
  auto reused = pool.GetOneHbsConn();
  ASSERT_TRUE(reused);
  EXPECT_FALSE(reused->isNewCreated);
  EXPECT_EQ(reused->conn.addr, "10.0.0.1:6030");

  testing::SetNames("heartbeatns", {"10.0.0.3:6030"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.GetOneHbsConn().value().conn.addr, "10.0.0.3:6030");

  // With no names left the borrow returns an error, although kA still has an idle connection.
  nameservice::nameContainer().SetNameBatch("heartbeatns", {}, {});
  auto none = pool.GetOneHbsConn();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "shortname length to zk node empty");
  EXPECT_THAT(
      LogLinesWith("[ERROR][grpc][GetOneHbsConn] get service addr failed, error:shortname length to zk node empty"),
      ::testing::SizeIs(1));
}

TEST_F(PoolTest, SweepClosesTheConnectionsOfServersThatLeft) {
  testing::SetNames("transferns", {kA, kA});
  auto addresses = GetAllServiceAddr("transferns");
  ASSERT_TRUE(addresses);
  EXPECT_THAT(*addresses, ElementsAre(kA)) << "duplicates collapse";

  GrpcCache pool;
  auto a = pool.GetOneConn(kA);
  auto b = pool.GetOneConn(kB);
  pool.mallocGrpcCache("127.0.0.1:7003");
  a->conn.Close();
  b->conn.Close();
  // transferns lists kA alone, so the keys of 7002 and 7003 go, the latter without ever having had
  // a connection, while kA keeps its idle one.
  pool.clearExpireConnsOnce("transferns");
  EXPECT_EQ(pool.GetConnNums(), (Nums{{kA, 1}}));
  EXPECT_THAT(LogLinesWith("] [INFO][grpc][ClearExpireConns] expire transfer nodes: [127.0.0.1:7002 127.0.0.1:7003]"),
              ::testing::SizeIs(1));

  // The scheduled sweep: first one period after it was scheduled.
  testing_::ManualClock time;
  time.Set(common::Scheduler::Clock::now());
  common::Scheduler scheduler(time);
  // A name that was never set makes the sweep fail, and the logged error shows when it ran.
  pool.ClearExpireConns("never_filled", scheduler, std::chrono::minutes(30));
  time.Advance(std::chrono::minutes(29));
  scheduler.RunDue();
  EXPECT_THAT(LogLinesWith("] [ERROR][ClearExpireConns] get all transfer addrs failed"), IsEmpty());
  time.Advance(std::chrono::minutes(1));
  EXPECT_EQ(scheduler.RunDue(), time.Now() + std::chrono::minutes(30));
  // A failed lookup must not be taken for an empty list, which would expire every address.
  EXPECT_EQ(pool.GetConnNums(), (Nums{{kA, 1}}));
  EXPECT_THAT(LogLinesWith("] [ERROR][ClearExpireConns] get all transfer addrs failed: shortname to zk node empty"),
              ::testing::SizeIs(1));
}

TEST(DialTest, RefusesTextsThatAreNotHostAndPort) {
  // Ports 0 and 65536 lie just outside the accepted 1 to 65535, and ::1:80 is refused because an
  // IPv6 host needs brackets to set it apart from the port.
  for (const char* bad :
       {"", "127.0.0.1", ":80", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "host:8x", "::1:80"}) {
    auto channel = Dial(bad, ProxyUse::kOff);
    ASSERT_FALSE(channel) << bad;
    EXPECT_EQ(channel.error().text(), fmt::format("dial {}: the address is not host:port", bad));
  }
  for (const char* good : {"127.0.0.1:80", "transfer.example:8433", "[::1]:65535"}) {
    EXPECT_TRUE(Dial(good, ProxyUse::kFromEnvironment)) << good;
  }
}

}  // namespace
}  // namespace agent::grpc
