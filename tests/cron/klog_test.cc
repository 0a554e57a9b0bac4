/*
 * Runs single refreshes of the kernel log rules against a fake server and checks what reaches the
 * shared state in watched, which is the rule list and the flag telling that rules have arrived. A
 * refresh replaces the rules only when the answer carries some; the caller's count rises on every
 * refresh, whatever its outcome.
 */
#include "cron/klog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc/grpc_test_support.h"
#include "watched/klog.h"

namespace agent::cron {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

class KlogRefreshTest : public grpc::testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    grpc::testing::SetNames("heartbeatns", {server_.address()});
  }
  grpc::testing::FakeServer server_;
};

TEST_F(KlogRefreshTest, FailuresAndEmptyAnswersKeepTheRules) {
  std::atomic<int> call = 0;
  // Scripts three answers by call number: an error, one rule, then a success without rules.
  server_.onKlog = [&](const quorvex3::KernelLogConfRequest&, quorvex3::KernelLogConfResponse* response) {
    response->set_sessionid("s-" + std::to_string(++call));
    if (call == 1) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down");
    if (call == 2) {
      auto* rule = response->add_klogconfs();
      rule->set_id(7);
      rule->set_name("Out of memory");
      rule->set_shortname("oom");
    }
    return ::grpc::Status::OK;
  };
  // The flag is global and may have been set earlier in the process, so it is cleared before the
  // first refresh.
  watched::KlogConfInited = false;
  int64_t count = 0;
  grpc::HbsPresence servers("[cron][UpdataKlogConf]");

  updateKlogConfOnce(count, servers);
  // A failed call must not mark the rules as loaded.
  EXPECT_FALSE(watched::KlogConfInited);
  updateKlogConfOnce(count, servers);
  EXPECT_TRUE(watched::KlogConfInited);
  updateKlogConfOnce(count, servers);
  EXPECT_EQ(count, 3);
  // The empty third answer leaves the rule from the second one in place.
  ASSERT_THAT(*watched::KlogConfPointer.Items(), SizeIs(1));
  // The third field is empty because the answer never set it.
  EXPECT_EQ(watched::KlogConfPointer.Items()->front(), (watched::KlogConf{7, "Out of memory", "", "oom"}));
  for (const auto& request : server_.klogs()) EXPECT_EQ(request.ip(), "10.9.8.7");

  EXPECT_THAT(LogLinesWith("] [ERROR][cron][UpdataKlogConf] klog config update failed in count 1: "
                           "rpc error: code = Unavailable desc = down"),
              SizeIs(1));
  EXPECT_THAT(LogLinesWith("] [DEBUG][cron][UpdataKlogConf] 1 klog config updated, count:2"), SizeIs(1));
  EXPECT_THAT(LogLinesWith("] [ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: s-3"),
              SizeIs(1));
  EXPECT_THAT(LogLinesWith("] [ERROR][cron][UpdataKlogConf] no klog config be found in count 3"), SizeIs(1));
}

TEST_F(KlogRefreshTest, NoCallWhileNoServerIsListed) {
  grpc::testing::SetNames("heartbeatns", {});
  int64_t count = 0;
  grpc::HbsPresence servers("[cron][UpdataKlogConf]");
  updateKlogConfOnce(count, servers);
  updateKlogConfOnce(count, servers);
  // Skipped refreshes are counted too, though no request is sent.
  EXPECT_EQ(count, 2);
  EXPECT_THAT(server_.klogs(), SizeIs(0));
  // Two refreshes without a server give one warning, because both share the same servers object.
  EXPECT_THAT(LogLinesWith("] [WARN][cron][UpdataKlogConf] no heartbeat server known"), SizeIs(1));
  ExpectNoLineContains("[ERROR]");

  grpc::testing::SetNames("heartbeatns", {server_.address()});
  updateKlogConfOnce(count, servers);
  EXPECT_THAT(server_.klogs(), SizeIs(1));
}

}  // namespace
}  // namespace agent::cron
