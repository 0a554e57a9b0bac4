#include "common/expiring_cache.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace agent::common {
namespace {

using namespace std::chrono_literals;

TEST(ExpiringCacheTest, StoringAgainRestartsTheLifetime) {
  ExpiringCache<std::string, int> cache(80ms, 1h);
  cache.Set("a", 1);
  cache.Set("b", 2);
  std::this_thread::sleep_for(50ms);
  cache.Set("a", 3);  // a lives on, b keeps its first expiry
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cache.Get("a"), 3);
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Size(), 2u);  // b expired but not swept yet
  cache.Sweep();
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(ExpiringCacheTest, SweeperRemovesExpiredEntries) {
  ExpiringCache<int, int> cache(1ms, 10ms);
  for (int i = 0; i < 100; ++i) cache.Set(i, i);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cache.Size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace agent::common
