// An in-memory map whose entries expire a fixed time after they were last
// stored. A sweeper thread removes expired entries periodically, so a table
// keyed by short-lived names (process ids, file names) does not grow forever.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/task.h"

namespace agent::common {

template <typename Key, typename Value>
class ExpiringCache {
 public:
  using Clock = TickClock::Clock;

  // Lifetimes and sweeps keep `clock`.
  ExpiringCache(Clock::duration lifetime, Clock::duration sweepEvery, TickClock& clock = SteadyClock())
      : clock_(clock), lifetime_(lifetime), sweeps_(sweepEvery, clock), sweeper_([this] {
          while (sweeps_.Wait()) Sweep();
        }) {}

  ~ExpiringCache() {
    sweeps_.Stop();
    sweeper_.join();
  }

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Stores the value; its lifetime starts again.
  void Set(const Key& key, Value value) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(value), clock_.Now() + lifetime_});
  }

  // The value, unless absent or expired.
  std::optional<Value> Get(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= clock_.Now()) return std::nullopt;
    return it->second.value;
  }

  void Delete(const Key& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  // Entries held, expired ones not yet swept included.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // Removes every expired entry now.
  void Sweep() {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    std::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
  }

 private:
  struct Entry {
    Value value;
    Clock::time_point expires;
  };

  TickClock& clock_;
  const Clock::duration lifetime_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry> entries_;
  Ticker sweeps_;
  std::thread sweeper_;  // last: starts after the other members exist
};

}  // namespace agent::common
