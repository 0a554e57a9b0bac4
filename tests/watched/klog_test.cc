/*
 * Checks how the cache takes over kernel log rules from server responses: a non-empty list
 * replaces the rules as a whole, while an empty or unchanged one leaves the current snapshot in
 * place. The steps of the test build on each other, so their order matters.
 */
#include "watched/klog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace agent::watched {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds a response holding the given rules; the modify time is the same for all of them, so it
// never makes two responses differ.
quorvex3::KernelLogConfResponse Response(const std::vector<KlogConf>& rules, const std::string& sessionId) {
  quorvex3::KernelLogConfResponse response;
  for (const auto& rule : rules) {
    auto* conf = response.add_klogconfs();
    conf->set_id(rule.Id);
    conf->set_name(rule.Name);
    conf->set_content(rule.Content);
    conf->set_modifytime(1700000000);
    conf->set_shortname(rule.ShortName);
  }
  response.set_sessionid(sessionId);
  return response;
}

TEST(KlogConfCacheTest, TakesNonEmptyListsWholeAndKeepsTheRulesOtherwise) {
  testing_::LogCapture log;
  KlogConfCache cache;
  EXPECT_THAT(*cache.Items(), IsEmpty());

  const KlogConf oom{1, "Out of memory", "oom killer", "oom"};
  const KlogConf disk{2, "I/O error", "disk", "io"};
  EXPECT_EQ(cache.UpdateKlogConfCache(Response({oom, disk}, "s-1")), 2);
  const auto first = cache.Items();
  EXPECT_THAT(*first, ElementsAre(oom, disk));

  EXPECT_EQ(cache.UpdateKlogConfCache(Response({}, "s-2")), 0);
  // Compares the pointers, not the rules: the cache still hands out the very same snapshot.
  EXPECT_EQ(cache.Items(), first);
  EXPECT_THAT(log.Text(),
              HasSubstr("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: s-2\n"));

  // The same rules again keep the snapshot; other rules replace it.
  EXPECT_EQ(cache.UpdateKlogConfCache(Response({oom, disk}, "s-3")), 2);
  EXPECT_EQ(cache.Items(), first);
  // The return value is the number of rules received.
  EXPECT_EQ(cache.UpdateKlogConfCache(Response({disk}, "s-4")), 1);
  EXPECT_THAT(*cache.Items(), ElementsAre(disk));
  EXPECT_THAT(*first, ElementsAre(oom, disk)) << "a reader's snapshot never changes";
}

}  // namespace
}  // namespace agent::watched
