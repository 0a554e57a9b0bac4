// One thread for the agent's short periodic tasks: a heap of due times instead
// of a sleeping thread per task, so that tasks due together cost one wake-up.
// Tasks whose periods or pauses are whole seconds keep to one grid of whole
// seconds counted from the scheduler's creation: a collector group, a history
// loop and a sweep that fall in the same second then run in one pass, rather
// than each on its own phase a few milliseconds apart.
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

  // The spacing of the grid.
  static constexpr Clock::duration kGrid = std::chrono::seconds(1);

  // Runs `body` at `first`, then every `period` on that schedule. As with
  // Ticker, missed runs are not made up: after a late run at most one is due
  // at once, and the ones after it keep to the original schedule. A period of
  // whole seconds starts at the first grid point at or after `first` (less
  // than a second later), so every run falls on the grid.
  void Every(Clock::time_point first, Clock::duration period, std::function<void()> body);

  // Runs `body` at `first`, then each time the pause it returns after the end
  // of its run (a loop that sleeps between runs). A pause of whole seconds
  // ends on the grid point nearest to its end (but after the run), so it is
  // at most half a second shorter or longer.
  void Loop(Clock::time_point first, std::function<Clock::duration()> body);

  // For a task of this scheduler: runs `fn` once, after every task due in
  // the current pass has run, so that what the pass gathered is handed over
  // in one go.
  void AfterPass(std::function<void()> fn);

  // Runs every task due at the clock's time, earliest first, then what they
  // left for the end of the pass; then the time the next task is due
  // (nullopt when there is none).
  std::optional<Clock::time_point> RunDue();

  Clock::time_point Now() const { return clock_.Now(); }

  // Starts the thread `name` that runs the tasks at their due times, for as
  // long as the process runs.
  void Start(const char* name);

 private:
  // A run returns the task's next due time; nullopt ends the task.
  using Run = std::function<std::optional<Clock::time_point>(Clock::time_point due)>;
  struct Entry {
    Clock::time_point due;
    uint64_t order;  // tasks due at the same time run in the order they were added
    Run run;
  };
  static bool Later(const Entry& a, const Entry& b);
  void Add(Clock::time_point due, Run run);
  // The first grid point at or after `t`.
  Clock::time_point GridAtOrAfter(Clock::time_point t) const;

  TickClock& clock_;
  const Clock::time_point origin_;  // a point of the grid
  std::mutex mu_;
  std::condition_variable added_;  // an entry earlier than the one waited for
  std::vector<Entry> heap_;        // a min-heap by due time under Later
  std::vector<std::function<void()>> afterPass_;
  uint64_t added_count_ = 0;
};

// The process-wide scheduler; its thread "scheduler" starts on first use.
Scheduler& Periodic();

}  // namespace agent::common
