#include "cgroup/priority.h"

#include <sys/resource.h>

#include <cerrno>

#include "common/error.h"
#include "talvern/log/log.h"

namespace agent::cgroup {

void SetPriority(int pid, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) {
    log::ERRORF("[cgroup][SetPriority] set nice error:{}\n", ErrnoError("setpriority", errno));
    return;
  }
  log::INFOF("[cgroup][SetPriority] succeed to set nice: {}\n", nice);
}

}  // namespace agent::cgroup
