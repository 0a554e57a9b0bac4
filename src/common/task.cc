/*
 * Starts detached threads and provides the waiting that loops and timers build on. Sleeps and
 * ticks go through the virtual TickClock::WaitUntil and check Now again afterwards, because a wait
 * may end early. Ticker stores its next tick as an absolute time, so the owner's own delays do not
 * add up.
 */
#include "common/task.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace agent::common {

void StartTask(const std::string& name, std::function<void()> body) {
  std::thread thread([name, body = std::move(body)] {
    // Linux allows 16 bytes with the terminator and rejects a longer name outright, hence the cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
  thread.detach();
}

TickClock::Clock::time_point TickClock::Now() const { return Clock::now(); }

void TickClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until) {
  cv.wait_until(lock, until);
}

void TickClock::SleepUntil(Clock::time_point until) {
  // A wait that nothing notifies: it ends at `until` on this clock.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  while (Now() < until) WaitUntil(cv, lock, until);
}

void TickClock::SleepFor(Clock::duration duration) {
  if (duration > Clock::duration::zero()) SleepUntil(Now() + duration);
}

TickClock& SteadyClock() {
  // Never freed: detached tasks tick until the process ends.
  static auto* clock = new TickClock;
  return *clock;
}

Ticker::Ticker(Clock::duration period, TickClock& clock) : Ticker(period, period, clock) {}

Ticker::Ticker(Clock::duration period, Clock::duration first, TickClock& clock)
    : clock_(clock), period_(period), next_(clock.Now() + first) {}

bool Ticker::Wait() {
  std::unique_lock lock(mu_);
  while (!stopped_ && clock_.Now() < next_) clock_.WaitUntil(cv_, lock, next_);
  if (stopped_) return false;
  // Consume the due tick and drop every other one that is already late.
  const auto late = (clock_.Now() - next_) / period_;
  // With next_ at 10 s, a period of 5 s and the clock at 22 s, late is 2 and next_ becomes 25 s.
  next_ += period_ * (late + 1);
  return true;
}

void Ticker::Stop() {
  {
    // Setting the flag under the mutex keeps Stop from slipping in between Wait's check and its
    // blocking, where the notification would be lost.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void SleepSeconds(int64_t seconds, TickClock& clock) {
  if (seconds > 0) clock.SleepFor(std::chrono::seconds(seconds));
}

namespace {
std::atomic<double> deliveryPauseScale{1.0};
}  // namespace

void DeliveryPause(std::chrono::milliseconds duration, TickClock& clock) {
  clock.SleepFor(std::chrono::duration_cast<TickClock::Clock::duration>(duration * deliveryPauseScale.load()));
}

void SetDeliveryPauseScale(double scale) { deliveryPauseScale.store(scale); }

}  // namespace agent::common
