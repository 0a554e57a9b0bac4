// An in-memory map whose entries expire a fixed time after they were last
// stored. A sweeper thread removes expired entries periodically, so a table
// keyed by short-lived names (process ids, file names) does not grow forever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace agent::common {

template <typename Key, typename Value>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;

  ExpiringCache(Clock::duration lifetime, Clock::duration sweepEvery)
      : lifetime_(lifetime), sweeper_([this, sweepEvery] { SweepLoop(sweepEvery); }) {}

  ~ExpiringCache() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    sweeper_.join();
  }

  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Stores the value; its lifetime starts again.
  void Set(const Key& key, Value value) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(value), Clock::now() + lifetime_});
  }

  // The value, unless absent or expired.
  std::optional<Value> Get(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= Clock::now()) return std::nullopt;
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
    SweepLocked();
  }

 private:
  struct Entry {
    Value value;
    Clock::time_point expires;
  };

  void SweepLocked() {
    auto now = Clock::now();
    std::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
  }

  void SweepLoop(Clock::duration every) {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, every, [this] { return stopping_; })) SweepLocked();
  }

  const Clock::duration lifetime_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<Key, Entry> entries_;
  std::thread sweeper_;  // last: starts after the other members exist
};

}  // namespace agent::common
