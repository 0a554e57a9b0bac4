/*
 * Keeps the current kernel-log rules as an immutable shared list, which updates replace whole and
 * readers take as a snapshot.
 */
#include "watched/klog.h"

#include <mutex>

#include "talvern/log/log.h"

namespace agent::watched {

KlogConfCache KlogConfPointer;

// Starting with an empty list means items_ can be dereferenced before the first update.
KlogConfCache::KlogConfCache() : items_(std::make_shared<const KlogConfList>()) {}

int64_t KlogConfCache::UpdateKlogConfCache(const quorvex3::KernelLogConfResponse& response) {
  if (response.klogconfs_size() == 0) {
    log::ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: {}", response.sessionid());
    return 0;
  }
  KlogConfList rules;
  rules.reserve(response.klogconfs_size());
  for (const auto& rule : response.klogconfs()) {
    rules.push_back({rule.id(), rule.name(), rule.content(), rule.shortname()});
  }
  const auto count = static_cast<int64_t>(rules.size());
  // The new list is built before locking, so readers wait only for the comparison and the swap.
  std::unique_lock lock(mu_);
  // Unchanged rules keep their snapshot, and with it the compiled expressions of the matcher.
  if (*items_ != rules) items_ = std::make_shared<const KlogConfList>(std::move(rules));
  return count;
}

std::shared_ptr<const KlogConfList> KlogConfCache::Items() const {
  std::shared_lock lock(mu_);
  // The copied pointer keeps this list alive after a later update.
  return items_;
}

}  // namespace agent::watched
