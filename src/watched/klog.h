// The kernel-log keyword rules from the heartbeat servers: written by the
// refresh task (cron), read by the kernel-log follower and collector (funcs).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quorvex3/heartbeat.pb.h"

namespace agent::watched {

// One keyword rule.
struct KlogConf {
  int64_t Id = 0;         // kept, not used
  std::string Name;       // the expression searched in kernel messages; also the name of a hit
  std::string Content;    // kept, not used
  std::string ShortName;  // the tag of the rule's values

  bool operator==(const KlogConf&) const = default;
};

using KlogConfList = std::vector<KlogConf>;

// The current rule list, in the order received. A list once published never
// changes, so a reader keeps its snapshot without holding the lock, and a
// snapshot's address tells whether the rules changed since it was taken.
class KlogConfCache {
 public:
  KlogConfCache();

  // Takes the response's rules when it holds at least one and returns their
  // number; otherwise logs the response's session id, keeps the current list
  // and returns 0. A list equal to the current one keeps the current snapshot.
  int64_t UpdateKlogConfCache(const quorvex3::KernelLogConfResponse& response);

  // The current list (never null; empty before the first rules).
  std::shared_ptr<const KlogConfList> Items() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const KlogConfList> items_;
};

// The process-wide rule list.
extern KlogConfCache KlogConfPointer;

// True once a non-empty rule list arrived since the refresh task started.
// Setting it true notifies: the follower waits on it.
inline std::atomic<bool> KlogConfInited{false};

}  // namespace agent::watched
