// The two newest samples of each item (a network interface, a block device)
// of a counter file, refreshed as a whole in the collector pass and read by
// the collectors that report rates between the two. The collectors differ in
// two rules, which are parameters here:
// - a sample taken less than half a second after the item's newest either
//   becomes the newest anyway (`ShortGap::kShift`), or leaves the pair as it
//   was (`ShortGap::kKeepPair`), so that the pair keeps a window long enough
//   for a rate;
// - a counter that went down gives its difference modulo 2^64
//   (`Wrap::kModulo`) or 0 (`Wrap::kZero`), see CounterDelta.
// Pruning is the same for both: an item missing from a refresh leaves the
// history, so that the history never grows with uptime.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/common.h"

namespace agent::funcs {

enum class ShortGap { kShift, kKeepPair };
enum class Wrap { kModulo, kZero };

// newer - older; for a counter that went down, the difference modulo 2^64
// (kModulo) or 0 (kZero: a reset or a wrap says nothing about what happened
// in between).
template <Wrap rule>
constexpr uint64_t CounterDelta(uint64_t newer, uint64_t older) {
  if constexpr (rule == Wrap::kZero) {
    return newer >= older ? newer - older : 0;
  } else {
    return newer - older;
  }
}

// `Name` and `Taken` are the sample's item name and its time on the
// monotonic clock.
template <typename Sample, std::string Sample::*Name, std::chrono::steady_clock::time_point Sample::*Taken>
class CounterHistory {
 public:
  // Slot 0 the newest sample, slot 1 the one before (null until the second).
  // Samples are immutable once stored: readers copy pairs cheaply.
  using Pair = std::array<std::shared_ptr<const Sample>, 2>;
  using Table = std::map<std::string, Pair, std::less<>>;

  explicit CounterHistory(ShortGap shortGap) : shortGap_(shortGap) {}
  CounterHistory(const CounterHistory&) = delete;
  CounterHistory& operator=(const CounterHistory&) = delete;

  // Puts one refresh's samples in as the newest; items without a sample in
  // it leave the history.
  void Shift(std::vector<Sample> samples) {
    std::unique_lock lock(mu_);
    std::vector<std::string_view> listed;  // the keys of the items in `samples`
    listed.reserve(samples.size());
    for (Sample& sample : samples) {
      auto entry = table_.try_emplace(sample.*Name).first;
      listed.push_back(entry->first);
      Pair& pair = entry->second;
      if (shortGap_ == ShortGap::kKeepPair && pair[0] && !RateSeconds(sample.*Taken - (*pair[0]).*Taken)) continue;
      pair[1] = std::move(pair[0]);
      pair[0] = std::make_shared<const Sample>(std::move(sample));
    }
    // The table is walked only when some item left it.
    if (table_.size() != listed.size()) {
      const std::set<std::string_view> keep(listed.begin(), listed.end());
      std::erase_if(table_, [&keep](const auto& entry) { return !keep.contains(entry.first); });
    }
  }

  // A copy of the table, taken under the read lock, so that the caller may
  // walk it while refreshes go on.
  Table Copy() const {
    std::shared_lock lock(mu_);
    return table_;
  }

  // The pair of one item; both slots null when the item is unknown.
  Pair Find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = table_.find(name);
    return it == table_.end() ? Pair{} : it->second;
  }

  void Clear() {
    std::unique_lock lock(mu_);
    table_.clear();
  }

 private:
  const ShortGap shortGap_;
  mutable std::shared_mutex mu_;
  Table table_;
};

}  // namespace agent::funcs
