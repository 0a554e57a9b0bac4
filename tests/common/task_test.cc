#include "common/task.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "common/random.h"
#include "support/manual_clock.h"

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

// A ticker on a clock that only the test moves.
class TickerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (ticker_) ticker_->Stop();  // ends a Wait still pending
  }

  // Whether the owner's next Wait returns by the time nothing else is due:
  // starts one in the background unless one is pending, then waits until it
  // returned or waits for a time still to come.
  bool Ticked() {
    if (!pending_.valid()) pending_ = std::async(std::launch::async, [this] { return ticker_->Wait(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!clock_.AwaitIdle(1, 10ms)) {
      if (pending_.wait_for(0s) == std::future_status::ready) return pending_.get();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the owner neither waits nor ticks";
        return false;
      }
    }
    return false;
  }

  testing_::ManualClock clock_;
  std::optional<Ticker> ticker_;
  std::future<bool> pending_;
};

TEST_F(TickerTest, TicksKeepTheScheduleAndLateOnesAreNotMadeUp) {
  ticker_.emplace(20ms, clock_);
  EXPECT_FALSE(Ticked());
  clock_.Advance(19ms);
  EXPECT_FALSE(Ticked()) << "the first tick comes one period after the start";
  clock_.Advance(1ms);
  EXPECT_TRUE(Ticked());

  // Four more ticks pass while the owner is busy: one of them waits, the
  // next keeps to the original schedule (at 120ms, not 130ms).
  clock_.Advance(90ms);
  EXPECT_TRUE(Ticked());
  EXPECT_FALSE(Ticked());
  clock_.Advance(9ms);
  EXPECT_FALSE(Ticked());
  clock_.Advance(1ms);
  EXPECT_TRUE(Ticked());
}

TEST_F(TickerTest, FirstTickMayComeAfterADelayOfItsOwn) {
  ticker_.emplace(20ms, 50ms, clock_);
  clock_.Advance(49ms);
  EXPECT_FALSE(Ticked());
  clock_.Advance(1ms);
  EXPECT_TRUE(Ticked());
  clock_.Advance(19ms);
  EXPECT_FALSE(Ticked());
  clock_.Advance(1ms);
  EXPECT_TRUE(Ticked());
}

TEST_F(TickerTest, StopWakesTheOwner) {
  ticker_.emplace(1h, clock_);
  EXPECT_FALSE(Ticked());  // the owner waits
  ticker_->Stop();
  EXPECT_FALSE(pending_.get());
  EXPECT_FALSE(ticker_->Wait());
}

TEST(SteadyTickerTest, TicksOnTheSteadyClock) {
  const auto start = std::chrono::steady_clock::now();
  Ticker ticker(20ms);
  ASSERT_TRUE(ticker.Wait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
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
