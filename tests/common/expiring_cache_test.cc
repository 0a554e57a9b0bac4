#include "common/expiring_cache.h"

#include <string>

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;

TEST(ExpiringCacheTest, StoringAgainRestartsTheLifetime) {
  testing_::ManualClock clock;
  ExpiringCache<std::string, int> cache(80ms, 1h, clock);
  cache.Set("a", 1);
  cache.Set("b", 2);
  clock.Advance(50ms);
  cache.Set("a", 3);  // a lives on, b keeps its first expiry
  clock.Advance(30ms);
  EXPECT_EQ(cache.Get("a"), 3);
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Size(), 2u);  // b expired but not swept yet
  cache.Sweep();
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(ExpiringCacheTest, SweeperRemovesExpiredEntries) {
  testing_::ManualClock clock;
  ExpiringCache<int, int> cache(5ms, 10ms, clock);
  for (int i = 0; i < 100; ++i) cache.Set(i, i);
  clock.Advance(9ms);
  cache.Set(100, 100);
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitIdle(1));  // the sweep is done
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.Get(100), 100);
}

}  // namespace
}  // namespace agent::common
