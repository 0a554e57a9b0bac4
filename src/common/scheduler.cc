/*
 * Runs callbacks at their due times from one mutex-guarded heap. RunDue takes an entry off the
 * heap, runs it with the mutex released and pushes it back under the time it returned; Every and
 * Loop differ in how they compute that time. The thread that Start creates alternates RunDue with
 * a wait whose end NextWakeLocked computes.
 */
#include "common/scheduler.h"

#include <algorithm>

#include "common/task.h"

namespace agent::common {

Scheduler::Scheduler(TickClock& clock) : clock_(clock) {}

// The standard heap functions keep the greatest element in front, so comparing by "later" puts the
// earliest entry there.
bool Scheduler::Later(const Entry& a, const Entry& b) {
  if (a.due != b.due) return a.due > b.due;
  return a.turn != b.turn ? a.turn > b.turn : a.order > b.order;
}

void Scheduler::Add(Clock::time_point due, Turn turn, Run run) {
  bool earliest = false;
  {
    std::lock_guard lock(mu_);
    earliest = heap_.empty() || due < heap_.front().due;
    heap_.push_back({due, turn, added_count_++, std::move(run)});
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }
  // Only an earlier due time changes what the thread waits for.
  if (earliest) added_.notify_one();
}

void Scheduler::Every(Clock::time_point first, Clock::duration period, std::function<void()> body, Turn turn) {
  Add(first, turn, [this, period, body = std::move(body)](Clock::time_point due) -> std::optional<Clock::time_point> {
    // The schedule moves past every tick that is already late, as Ticker does.
    const auto late = (clock_.Now() - due) / period;
    body();
    // With due at 100 s, a period of 10 s and the clock at 125 s before the body, late is 2 and
    // the next run is due at 130 s.
    return due + period * (late + 1);
  });
}

void Scheduler::Loop(Clock::time_point first, std::function<Clock::duration()> body) {
  Add(first, Turn::kInOrder, [this, body = std::move(body)](Clock::time_point) -> std::optional<Clock::time_point> {
    const Clock::duration pause = body();
    return clock_.Now() + pause;
  });
}

void Scheduler::AfterPass(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  afterPass_.push_back(std::move(fn));
}

std::optional<Scheduler::Clock::time_point> Scheduler::RunDue() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!heap_.empty() && heap_.front().due <= clock_.Now()) {
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      Entry entry = std::move(heap_.back());
      heap_.pop_back();
      lock.unlock();  // a task may add tasks
      std::optional<Clock::time_point> next = entry.run(entry.due);
      lock.lock();
      if (next) {
        // The entry keeps its original order number, so a repeating task holds its place among
        // those due at the same time.
        heap_.push_back({*next, entry.turn, entry.order, std::move(entry.run)});
        std::push_heap(heap_.begin(), heap_.end(), Later);
      }
    }
    if (afterPass_.empty()) break;
    std::vector<std::function<void()>> after;
    // Swapping the list out lets a callback register another one; the outer loop picks that up,
    // along with tasks that fell due meanwhile.
    after.swap(afterPass_);
    lock.unlock();
    for (auto& fn : after) fn();
    lock.lock();
  }
  if (heap_.empty()) return std::nullopt;
  return heap_.front().due;
}

std::optional<Scheduler::Clock::time_point> Scheduler::NextWake() {
  std::lock_guard lock(mu_);
  return NextWakeLocked();
}

std::optional<Scheduler::Clock::time_point> Scheduler::NextWakeLocked() const {
  if (heap_.empty()) return std::nullopt;
  // The limit counts from the earliest entry and does not chain: with tasks due at 0, 8 and 15 ms
  // the thread wakes at 8 ms.
  const Clock::time_point limit = heap_.front().due + kSlack;
  Clock::time_point wake = heap_.front().due;
  for (const Entry& entry : heap_) {
    if (entry.due <= limit) wake = std::max(wake, entry.due);
  }
  return wake;
}

void Scheduler::Start(const char* name) {
  StartTask(name, [this] {
    for (;;) {
      RunDue();
      // The wake time is computed under the same lock that the wait releases, so an entry added
      // after RunDue is either seen here or notified.
      std::unique_lock lock(mu_);
      const std::optional<Clock::time_point> wake = NextWakeLocked();
      if (wake) {
        // Until then, or until a task is added that is due earlier.
        const Clock::time_point earliest = heap_.front().due;
        while (heap_.front().due >= earliest && clock_.Now() < *wake) clock_.WaitUntil(added_, lock, *wake);
      } else {
        added_.wait(lock, [&] { return !heap_.empty(); });
      }
    }
  });
}

Scheduler& Periodic() {
  // Never freed: its thread runs until the process ends.
  static Scheduler* scheduler = [] {
    auto* created = new Scheduler;
    created->Start("scheduler");
    return created;
  }();
  return *scheduler;
}

}  // namespace agent::common
