/*
 * Caps a version-1 memory group: the directory has to exist before its limit file can be written,
 * and a failure at either step is only logged, so callers never learn of it.
 */
#include "cgroup/memory.h"

#include "cgroup/cgroup.h"
#include "talvern/log/log.h"

namespace agent::cgroup {

void LimitMem(const std::string& dir, const std::string& limit) {
  if (auto made = makeGroupDir(dir); !made) {
    log::ERRORF("[cgroup][LimitMem] mkdir {} failed,{}", dir, made.error());
    return;
  }
  if (auto written = writeControlFile(dir + "/memory.limit_in_bytes", limit); !written) {
    log::ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", written.error());
  }
}

}  // namespace agent::cgroup
