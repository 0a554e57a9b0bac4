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

TEST(SchedulerTest, WholeSecondTasksShareTheGridOfTheScheduler) {
  FakeClock clock;  // its grid: whole seconds from the clock's zero
  const auto start = clock.now();
  std::string order;
  // Added at odd moments, as tasks started one after another are.
  clock.scheduler.Loop(start + 130ms, [&] {
    order += 'h';
    clock.time.Advance(20ms);  // the run takes a while
    return 1s;
  });
  clock.scheduler.Every(start + 1s + 7ms, 1s, [&] { order += 'g'; });
  clock.scheduler.Every(start + 1s + 450ms, 2s, [&] { order += 'e'; });
  clock.scheduler.Every(start + 1s + 300ms, 1500ms, [&] { order += 'x'; });  // not whole seconds: as asked

  // The loop's first run is when asked; its pause ends at the grid point
  // nearest to 1.15 s. The whole-second timers begin at the next grid point.
  EXPECT_EQ(clock.RunAt(start + 130ms), start + 1s);
  EXPECT_EQ(clock.RunAt(start + 1s), start + 1s + 300ms);
  EXPECT_EQ(clock.RunAt(start + 1s + 300ms), start + 2s);
  EXPECT_EQ(order, "hhx");
  // One pass at 2 s runs the loop and both timers, in the order they were added.
  order.clear();
  EXPECT_EQ(clock.RunAt(start + 2s), start + 2s + 800ms);
  EXPECT_EQ(order, "hge");
  EXPECT_EQ(clock.RunAt(start + 2s + 800ms), start + 3s);
  order.clear();
  EXPECT_EQ(clock.RunAt(start + 3s), start + 4s);
  EXPECT_EQ(order, "hg");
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
