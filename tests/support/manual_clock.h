// A clock for tickers that moves only when the test moves it, so that a test
// shows what happens over minutes of ticks without waiting for them, and that
// nothing happens between ticks without sleeping.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/task.h"

namespace agent::testing_ {

class ManualClock final : public common::TickClock {
 public:
  Clock::time_point Now() const override { return Clock::time_point(now_.load()); }

  // Waiters look at the clock again after at most a millisecond of real time.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until) override {
    {
      std::lock_guard guard(mu_);
      waiting_.push_back(until);
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
    std::lock_guard guard(mu_);
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), until));
  }

  void Advance(Clock::duration by) { now_.store(now_.load() + by); }
  void Set(Clock::time_point at) { now_.store(at.time_since_epoch()); }

  // Waits (up to `limit` of real time) until exactly `count` threads wait for
  // a time still to come: whatever was due has run and the owners are idle.
  bool AwaitIdle(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      {
        std::lock_guard guard(mu_);
        const auto now = Now();
        if (static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(), [&](auto t) { return t > now; })) ==
            count) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  std::atomic<Clock::duration> now_{Clock::duration::zero()};
  mutable std::mutex mu_;
  std::vector<Clock::time_point> waiting_;  // the times the waiting threads wait for
};

}  // namespace agent::testing_
