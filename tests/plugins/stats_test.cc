/*
 * Checks that latency and failure figures are kept per script name, survive concurrent writers,
 * and are handed out as copies.
 */
#include "plugins/stats.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent::plugins {
namespace {

using namespace std::chrono_literals;

TEST(StatsTest, LatencyKeepsTheLatestAndTheLongestRun) {
  const auto now = std::chrono::steady_clock::now();
  // The second argument is the start of the run. `now` was read before the call, so at least 300
  // ms have passed however late the call is made.
  EXPECT_GE(updateLatency("latency.sh", now - 300ms), 300);
  EXPECT_LT(updateLatency("latency.sh", now - 100ms), 300);
  const StatsTable current = GetCurrentLatencyMap();
  const StatsTable longest = GetMaxLantencyMap();
  EXPECT_GE(current.at("latency.sh"), 100);
  EXPECT_LT(current.at("latency.sh"), 300);
  EXPECT_GE(longest.at("latency.sh"), 300);
  EXPECT_FALSE(GetFailedNumMap().contains("latency.sh"));
}

TEST(StatsTest, ConcurrentWritersLoseNoFailureAndReadersGetCopies) {
  const StatsTable before = GetFailedNumMap();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        updateFailedNum("failing.sh");
        updateLatency("failing.sh", std::chrono::steady_clock::now());
        GetFailedNumMap();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The copy taken before the threads began must not show their writes; 4 threads of 500 calls
  // give 2000.
  EXPECT_FALSE(before.contains("failing.sh"));
  EXPECT_EQ(GetFailedNumMap().at("failing.sh"), 2000);
}

}  // namespace
}  // namespace agent::plugins
