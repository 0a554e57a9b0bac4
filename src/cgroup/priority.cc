#include "cgroup/priority.h"

#include <sys/resource.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "talvern/log/log.h"
#include "toolkits/sys/process.h"

namespace agent::cgroup {

void SetPriority(int pid, int nice) {
  // Linux keeps the nice value per thread: "which = a process" with a thread
  // id sets that thread alone.
  auto threads = sys::Tids(pid);
  if (!threads) threads = std::vector<int32_t>{pid};  // the call below reports why
  std::optional<Error> failed;
  for (const int32_t tid : *threads) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) continue;
    // A thread that ended since the listing is no failure.
    if (errno == ESRCH && tid != pid) continue;
    if (!failed) failed = ErrnoError("setpriority", errno);
  }
  if (failed) {
    log::ERRORF("[cgroup][SetPriority] set nice error:{}\n", *failed);
    return;
  }
  log::INFOF("[cgroup][SetPriority] succeed to set nice: {}\n", nice);
}

}  // namespace agent::cgroup
