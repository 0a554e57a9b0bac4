// Long-running activities and periodic timers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace agent::common {

// Starts `body` on a detached thread named `name` (the kernel keeps the first
// 15 bytes). Tasks run until the process ends and are never joined.
void StartTask(const std::string& name, std::function<void()> body);

// The one clock through which every loop and timer of the agent reads the
// time and waits. The agent uses the steady clock (SteadyClock()); a test
// passes a clock that it moves by hand, so that it shows minutes of pauses
// and ticks without waiting for them.
class TickClock {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~TickClock() = default;
  virtual Clock::time_point Now() const;
  // Blocks on `cv`, whose mutex `lock` holds, until `until` on this clock or
  // a notification; it may also return early (the caller looks again).
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until);

  // Blocks until `until` on this clock (at once when it has passed).
  void SleepUntil(Clock::time_point until);
  // Blocks for `duration` on this clock (nothing for zero or less).
  void SleepFor(Clock::duration duration);
};

TickClock& SteadyClock();

// A periodic timer whose first tick comes one period after it starts (or
// `first` after it, when given). Missed ticks are not made up: when the owner
// is late, at most one tick waits, and the ones after it keep to the original
// schedule.
class Ticker {
 public:
  using Clock = TickClock::Clock;

  explicit Ticker(Clock::duration period, TickClock& clock = SteadyClock());
  Ticker(Clock::duration period, Clock::duration first, TickClock& clock = SteadyClock());

  // Blocks until the next tick. False once Stop was called.
  bool Wait();

  // Wakes a waiting owner; every later Wait returns false at once.
  void Stop();

 private:
  TickClock& clock_;
  Clock::duration period_;
  Clock::time_point next_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Sleeps for `seconds` on `clock` (nothing for zero or less).
void SleepSeconds(int64_t seconds, TickClock& clock = SteadyClock());

// The pauses between delivery attempts and between resent spool files. In
// the agent a pause lasts what it says; the agent's test build scales every
// such pause down so that whole-agent outage tests finish in seconds.
void DeliveryPause(std::chrono::milliseconds duration, TickClock& clock = SteadyClock());
void SetDeliveryPauseScale(double scale);

}  // namespace agent::common
