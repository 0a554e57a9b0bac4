// One thread for the agent's short periodic tasks: a heap of due times instead
// of a sleeping thread per task, so that tasks due together cost one wake-up.
// The thread also waits a little longer when another task falls due just
// after the next one (timer slack): tasks a few milliseconds apart, such as
// loops started one after another, then share the wake-up too.
// Only tasks that never block belong here (reading /proc, sweeping a table);
// work that waits on a network, a command or a mount keeps a task of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/task.h"

namespace agent::common {

class Scheduler {
 public:
  using Clock = TickClock::Clock;

  // `clock` keeps the due times; tests pass one that they move and call RunDue.
  explicit Scheduler(TickClock& clock = SteadyClock());

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // How late a task may run so that it shares the wake-up of a later one.
  static constexpr Clock::duration kSlack = std::chrono::milliseconds(10);

  // Which tasks run first among those due at the same time: kFirst ones (the
  // refresh of what the others read) before the rest, each in the order added.
  enum class Turn { kFirst, kInOrder };

  // Runs `body` at `first`, then every `period` on that schedule. As with
  // Ticker, missed runs are not made up: after a late run at most one is due
  // at once, and the ones after it keep to the original schedule.
  void Every(Clock::time_point first, Clock::duration period, std::function<void()> body, Turn turn = Turn::kInOrder);

  // Runs `body` at `first`, then each time the pause it returns after the end
  // of its run (a loop that sleeps between runs).
  void Loop(Clock::time_point first, std::function<Clock::duration()> body);

  // For a task of this scheduler: runs `fn` once, after every task due in
  // the current pass has run, so that what the pass gathered is handed over
  // in one go.
  void AfterPass(std::function<void()> fn);

  // Runs every task due at the clock's time, earliest first (by turn among
  // those due at the same time), then what they left for the end of the
  // pass; then the time the next task is due (nullopt when there is none).
  std::optional<Clock::time_point> RunDue();

  Clock::time_point Now() const { return clock_.Now(); }
  // The clock it keeps its due times on: what its tasks' own waits use too.
  TickClock& GetClock() const { return clock_; }

  // When the thread wakes next: the time the earliest task is due, or that
  // of the last task due within kSlack after it (nullopt when there is none).
  std::optional<Clock::time_point> NextWake();

  // Starts the thread `name` that runs the tasks at their due times, for as
  // long as the process runs.
  void Start(const char* name);

 private:
  // A run returns the task's next due time; nullopt ends the task.
  using Run = std::function<std::optional<Clock::time_point>(Clock::time_point due)>;
  struct Entry {
    Clock::time_point due;
    Turn turn;
    uint64_t order;  // the order added, within a turn
    Run run;
  };
  static bool Later(const Entry& a, const Entry& b);
  void Add(Clock::time_point due, Turn turn, Run run);
  std::optional<Clock::time_point> NextWakeLocked() const;

  TickClock& clock_;
  std::mutex mu_;
  std::condition_variable added_;  // an entry earlier than the one waited for
  std::vector<Entry> heap_;        // a min-heap by due time under Later
  std::vector<std::function<void()>> afterPass_;
  uint64_t added_count_ = 0;
};

// The process-wide scheduler; its thread "scheduler" starts on first use.
Scheduler& Periodic();

}  // namespace agent::common
