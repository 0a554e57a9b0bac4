#include "common/task.h"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace agent::common {

void StartTask(const std::string& name, std::function<void()> body) {
  std::thread thread([name, body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
  thread.detach();
}

Ticker::Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

bool Ticker::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, next_, [this] { return stopped_; });
  if (stopped_) return false;
  // Consume the due tick and drop every other one that is already late.
  auto now = Clock::now();
  auto late = (now - next_) / period_;
  next_ += period_ * (late + 1);
  return true;
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void SleepSeconds(int64_t seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

namespace {
std::atomic<double> deliveryPauseScale{1.0};
}  // namespace

void DeliveryPause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration * deliveryPauseScale.load());
}

void SetDeliveryPauseScale(double scale) { deliveryPauseScale.store(scale); }

}  // namespace agent::common
