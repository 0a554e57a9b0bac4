#include "common/scheduler.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace agent::common {
namespace {

using namespace std::chrono_literals;
using Clock = Scheduler::Clock;

// A scheduler on a clock that moves only when the test says so.
struct FakeClock {
  FakeClock() { time.Set(Clock::time_point() + 1000h); }
  Clock::time_point now() const { return time.Now(); }

  // Moves the clock to `at` and runs what is due there.
  std::optional<Clock::time_point> RunAt(Clock::time_point at) {
    time.Set(at);
    return scheduler.RunDue();
  }

  testing_::ManualClock time;
  Scheduler scheduler{time};
};

TEST(SchedulerTest, EveryRunsOnItsScheduleAndDoesNotMakeUpMissedRuns) {
  FakeClock clock;
  const auto start = clock.now();
  std::vector<Clock::duration> runs;  // offsets from the start
  clock.scheduler.Every(start + 10s, 10s, [&] { runs.push_back(clock.now() - start); });

  EXPECT_EQ(clock.RunAt(start + 9s), start + 10s);  // not before the first time
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(clock.RunAt(start + 10s), start + 20s);
  // Five periods pass while the owner is late: one run, and the schedule is kept.
  EXPECT_EQ(clock.RunAt(start + 73s), start + 80s);
  EXPECT_EQ(clock.RunAt(start + 80s), start + 90s);
  EXPECT_EQ(runs, (std::vector<Clock::duration>{10s, 73s, 80s}));
}

TEST(SchedulerTest, ARunLongerThanItsPeriodLeavesOneRunDueAtOnce) {
  FakeClock clock;
  const auto start = clock.now();
  int runs = 0;
  clock.scheduler.Every(start + 1s, 1s, [&] {
    if (++runs == 1) clock.time.Advance(3500ms);  // the first run takes three and a half periods
  });
  // The late tick runs at once after the long run, then the schedule resumes.
  EXPECT_EQ(clock.RunAt(start + 1s), start + 5s);
  EXPECT_EQ(runs, 2);
}

TEST(SchedulerTest, LoopPausesAfterTheEndOfEachRun) {
  FakeClock clock;
  const auto start = clock.now();
  std::vector<Clock::duration> runs;
  std::vector<Clock::duration> pauses = {5s, 2s};
  clock.scheduler.Loop(start, [&] {
    runs.push_back(clock.now() - start);
    clock.time.Advance(1s);  // the run takes a second
    return pauses[runs.size() - 1];
  });
  EXPECT_EQ(clock.RunAt(start), start + 6s);
  EXPECT_EQ(clock.RunAt(start + 6s), start + 9s);
  EXPECT_EQ(runs, (std::vector<Clock::duration>{0s, 6s}));
}

TEST(SchedulerTest, TasksDueTogetherRunInOneCallInTheOrderAdded) {
  FakeClock clock;
  const auto start = clock.now();
  EXPECT_EQ(clock.scheduler.RunDue(), std::nullopt);
  std::string order;
  clock.scheduler.Every(start + 2s, 2s, [&] { order += 'a'; });
  clock.scheduler.Every(start + 1s, 1s, [&] { order += 'b'; });
  clock.scheduler.Every(start + 2s, 4s, [&] { order += 'c'; });
  EXPECT_EQ(clock.RunAt(start + 2s), start + 3s);
  EXPECT_EQ(order, "bac");  // b at 1 s, then a and c at 2 s; b's run at 2 s is later than theirs
  order.clear();
  clock.RunAt(start + 2s);
  EXPECT_EQ(order, "");
}

TEST(SchedulerTest, TasksOfTheFirstTurnRunBeforeTheOthersDueAtTheSameTime) {
  FakeClock clock;
  const auto start = clock.now();
  std::string order;
  clock.scheduler.Every(start + 1s, 1s, [&] { order += 'a'; });
  clock.scheduler.Every(
      start + 2s, 1s, [&] { order += 'r'; }, Scheduler::Turn::kFirst);
  clock.scheduler.Every(start + 1s, 2s, [&] { order += 'b'; });
  clock.RunAt(start + 1s);
  clock.RunAt(start + 2s);
  clock.RunAt(start + 3s);
  EXPECT_EQ(order,
            "ab"
            "ra"
            "rab");
}

TEST(SchedulerTest, TasksDueWithinTheSlackShareOneWakeUp) {
  FakeClock clock;
  const auto start = clock.now();
  EXPECT_EQ(clock.scheduler.NextWake(), std::nullopt);
  std::string order;
  // Started one after another, as the history loops are: a few milliseconds apart.
  clock.scheduler.Loop(start + 1s, [&] {
    order += 'a';
    clock.time.Advance(2ms);  // the run takes a while
    return 1s;
  });
  clock.scheduler.Loop(start + 1s + 2ms, [&] {
    order += 'b';
    return 1s;
  });
  clock.scheduler.Every(start + 1s + Scheduler::kSlack + 1ms, 1s, [&] { order += 'c'; });  // beyond the slack

  EXPECT_EQ(clock.scheduler.NextWake(), start + 1s + 2ms);
  EXPECT_EQ(clock.RunAt(start + 1s + 2ms), start + 1s + Scheduler::kSlack + 1ms);
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(clock.RunAt(start + 1s + Scheduler::kSlack + 1ms), start + 2s + 4ms);
  EXPECT_EQ(order, "abc");
  // Each loop pauses a whole second after the end of its run; the timer keeps
  // its schedule, which now falls within the slack: one wake-up for all three.
  EXPECT_EQ(clock.scheduler.NextWake(), start + 2s + Scheduler::kSlack + 1ms);
  EXPECT_EQ(clock.RunAt(start + 2s + Scheduler::kSlack + 1ms), start + 3s + Scheduler::kSlack + 1ms);
  EXPECT_EQ(order, "abcabc");
}

TEST(SchedulerTest, ThreadRunsATaskAddedBeforeTheOneItWaitsFor) {
  // Never freed: the thread runs on past the test.
  auto* scheduler = new Scheduler;
  auto* ran = new std::promise<void>;
  scheduler->Every(Clock::now() + 1h, 1h, [] {});
  scheduler->Start("sched_test");
  scheduler->Every(Clock::now(), 1h, [ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace agent::common
