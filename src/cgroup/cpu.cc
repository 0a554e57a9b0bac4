#include "cgroup/cpu.h"

#include "cgroup/cgroup.h"
#include "talvern/log/log.h"

namespace agent::cgroup {

void LimitCpu(const std::string& dir, const std::string& period, const std::string& quota) {
  if (auto made = makeGroupDir(dir); !made) {
    log::ERRORF("[cgroup][LimitCpu] mkdir {} failed,{}", dir, made.error());
    return;
  }
  // The kernel checks the quota against the period, so the period goes first.
  if (auto written = writeControlFile(dir + "/cpu.cfs_period_us", period); !written) {
    log::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", written.error());
    return;
  }
  if (auto written = writeControlFile(dir + "/cpu.cfs_quota_us", quota); !written) {
    log::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", written.error());
  }
}

}  // namespace agent::cgroup
