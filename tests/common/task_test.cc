#include "common/task.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/random.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, RunsDetachedAndNamed) {
  std::promise<std::string> name;
  StartTask("a-rather-long-task-name", [&name] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  EXPECT_EQ(name.get_future().get(), "a-rather-long-t");
}

TEST(TickerTest, FirstTickAfterOnePeriod) {
  auto start = Ticker::Clock::now();
  Ticker ticker(50ms);
  ASSERT_TRUE(ticker.Wait());
  EXPECT_GE(Ticker::Clock::now() - start, 50ms);
}

TEST(TickerTest, MissedTicksAreNotMadeUp) {
  Ticker ticker(20ms);
  std::this_thread::sleep_for(110ms);  // five ticks pass while the owner is busy
  auto late = Ticker::Clock::now();
  ASSERT_TRUE(ticker.Wait());  // one tick waited: no pause
  ASSERT_TRUE(ticker.Wait());  // the next keeps to the schedule: a pause
  EXPECT_GT(Ticker::Clock::now() - late, 5ms);
}

TEST(TickerTest, StopWakesTheOwner) {
  Ticker ticker(1h);
  auto waiter = std::async(std::launch::async, [&ticker] { return ticker.Wait(); });
  std::this_thread::sleep_for(10ms);
  ticker.Stop();
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(ticker.Wait());
}

TEST(RandIntTest, StaysInRange) {
  for (int64_t n : {1, 2, 5, 30}) {
    for (int i = 0; i < 200; ++i) {
      auto v = RandInt(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  EXPECT_EQ(RandInt(0), 0);
  EXPECT_EQ(RandInt(-3), 0);
}

}  // namespace
}  // namespace agent::common
