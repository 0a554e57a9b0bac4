#include "cgroup/cgroup.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "cgroup/cpu.h"
#include "cgroup/memory.h"
#include "cgroup/unified.h"
#include "common/console.h"
#include "common/file.h"
#include "common/task.h"
#include "config/config.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/kernel_release.h"

namespace agent::cgroup {

bool CGroupCpuSwitch = false;
bool CGroupMemSwitch = false;
std::string CGroupDir;
std::string CGroupDirCpu;
std::string CGroupDirMem;

namespace {

constexpr const char kCpuPeriod[] = "100000";  // microseconds
// MemTotal in kB from which a host counts as large and gets a fixed 1 GiB limit.
constexpr uint64_t kLargeHostMemTotal = 133169153;
constexpr int64_t kLargeHostLimit = 1073741824;

Result<std::string> unameRelease() {
  struct utsname info {};
  if (::uname(&info) != 0) return std::unexpected(ErrnoError("uname", errno));
  return std::string(info.release, ::strnlen(info.release, sizeof info.release));
}

// limit.cpu percent of one CPU as microseconds per 100000-microsecond period;
// below 1 % counts as 1 %.
int64_t cpuQuota(double percent) {
  // Bounded so that the conversion and the multiplication cannot overflow.
  // NOLINTNEXTLINE(bugprone-integer-division): the whole quotient is meant, so that whole * 100000 fits.
  constexpr double kMaxPercent = static_cast<double>(std::numeric_limits<int64_t>::max() / 100000);
  int64_t whole = percent >= kMaxPercent ? static_cast<int64_t>(kMaxPercent)
                  : percent >= 1         ? static_cast<int64_t>(percent)
                                         : 1;
  return whole * 100000 / 100;
}

void removeGroupDir(const std::string& dir) {
  if (!common::file::IsExist(dir)) return;
  if (std::remove(dir.c_str()) != 0) {
    Error err = ErrnoError("remove " + dir, errno);
    log::ERRORF("[cgroup][removeFile]  remove file err: {}\n", err);
    console::PrintLine(fmt::format("[cgroup] remove file err: {}", err));
    return;
  }
  console::Printf("[cgroup][removeFile] remove file: {}\n", dir);
}

}  // namespace

void SetCGroupSwitch() { SetCGroupSwitchFor(unameRelease()); }

void SetCGroupSwitchFor(const Result<std::string>& release) {
  auto cfg = config::Config();
  CGroupCpuSwitch = !cfg->limit.cpu_disable;
  CGroupMemSwitch = !cfg->limit.memory_disable;
  if (!release) {
    log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: {}\n", release.error());
    return;
  }
  sys::SetReleaseVersion(*release);
  if (release->starts_with("2.6")) {
    CGroupCpuSwitch = false;
    CGroupMemSwitch = false;
    console::Printf("[cgroup][SetCGroupSwitch] cgroup is off, release version: {}\n", *release);
    return;
  }
  console::Printf("[cgroup][SetCGroupSwitch] cgroup is on, release version: {}\n", *release);
}

Result<std::string> ParseCGroupDir(std::string_view mounts) {
  while (!mounts.empty()) {
    const std::string_view line = sys::TakeLine(mounts);
    // Fields are separated by single blanks: device, mount point, type, ...
    auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view mountPoint = line.substr(first + 1, second - first - 1);
    std::string_view type = line.substr(second + 1, line.find(' ', second + 1) - second - 1);
    if (type != "cgroup") continue;
    auto slash = mountPoint.rfind('/');
    if (slash == std::string_view::npos) continue;  // not a path: no hierarchy root to take
    return std::string(mountPoint.substr(0, slash));
  }
  return Fail("cgroup is not mount");
}

Result<void> findCGroupsMountPoint(const Environment& env) {
  auto mounts = common::file::ToString(env.roots.Proc("self/mounts"));
  if (!mounts) {
    log::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:", mounts.error());
    return std::unexpected(mounts.error());
  }
  auto dir = ParseCGroupDir(*mounts);
  if (!dir) return std::unexpected(dir.error());
  CGroupDir = env.mountPrefix + *dir;
  CGroupDirCpu = CGroupDir + "/cpu/" + kGroupName;
  CGroupDirMem = CGroupDir + "/memory/" + kGroupName;
  return {};
}

namespace {

// The root of the unified hierarchy and the agent's group on it, when
// /sys/fs/cgroup is cgroup2. Errors reading the mount table are logged by the
// version-1 search that comes first.
Result<std::pair<std::string, std::string>> findUnified(const Environment& env) {
  auto mounts = common::file::ToString(env.roots.Proc("self/mounts"));
  if (!mounts) return std::unexpected(mounts.error());
  auto root = ParseUnifiedMount(*mounts);
  if (!root) return std::unexpected(root.error());
  const std::string ownFile = env.roots.Proc("self/cgroup");
  auto own = common::file::ToString(ownFile);
  if (!own) {
    log::ERRORF("[cgroup][StartCGroup] read {} failed,{}", ownFile, own.error());
    return std::unexpected(own.error());
  }
  auto group = ParseUnifiedGroup(*own);
  if (!group) {
    log::ERROR("[cgroup][StartCGroup]", group.error());
    return std::unexpected(group.error());
  }
  return std::pair{env.roots.cgroup, *group};
}

// The memory limit in bytes: limit.memory MiB, or 1 GiB on very large hosts.
int64_t memoryLimit(int32_t configured, uint64_t memTotal) {
  int64_t limit = int64_t{std::max(1, configured)} * 1048576;
  if (memTotal == 0) return limit;
  if (memTotal < kLargeHostMemTotal) {
    log::INFOF("[cgroup][StartCGroup] Memory <= 1TB, {}, set cgroup limit memory as {}\n", memTotal, limit);
    return limit;
  }
  log::INFOF("[cgroup][StartCGroup] Memory > 1TB, {}, set cgroup limit memory as 1GB\n", memTotal);
  return kLargeHostLimit;
}

}  // namespace

void DeleteCGroupsMountPoint(const Environment& env) {
  common::SteadyClock().SleepFor(env.settle);
  if (auto found = findCGroupsMountPoint(env); !found) {
    // On the unified hierarchy the leaf group of an earlier run is reused.
    if (findUnified(env)) return;
    log::ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", found.error());
    return;
  }
  removeGroupDir(CGroupDirCpu);
  removeGroupDir(CGroupDirMem);
}

void StartCGroup(uint64_t memTotal, const Environment& env) {
  common::SteadyClock().SleepFor(env.settle);
  int pid = static_cast<int>(::getpid());
  env.setPriority(pid, kAgentNice);
  if (!CGroupCpuSwitch && !CGroupMemSwitch) return;

  auto cfg = config::Config();
  const std::string quota = std::to_string(cpuQuota(cfg->limit.cpu));
  if (auto found = findCGroupsMountPoint(env); !found) {
    auto unified = findUnified(env);
    if (!unified) {
      log::ERROR("[cgroup][StartCGroup] start cgroup failed,", found.error());
      return;
    }
    UnifiedLimits limits;
    if (CGroupCpuSwitch) limits.cpuMax = quota + " " + kCpuPeriod;
    if (CGroupMemSwitch) limits.memoryMax = std::to_string(memoryLimit(cfg->limit.memory, memTotal));
    StartUnified(unified->first, unified->second, std::to_string(pid), limits);
    return;
  }
  if (CGroupCpuSwitch) LimitCpu(CGroupDirCpu, kCpuPeriod, quota);
  if (CGroupMemSwitch) LimitMem(CGroupDirMem, std::to_string(memoryLimit(cfg->limit.memory, memTotal)));
  AddTask(std::to_string(pid));
}

void AddTask(const std::string& pid) {
  console::PrintLine("add pid " + pid);
  if (CGroupCpuSwitch) {
    if (auto written = writeControlFile(CGroupDirCpu + "/cgroup.procs", pid); !written) {
      log::ERROR("[cgroup][AddTask] failed to add cpu tasks,", written.error());
      return;
    }
  }
  if (CGroupMemSwitch) {
    if (auto written = writeControlFile(CGroupDirMem + "/cgroup.procs", pid); !written) {
      log::ERROR("[cgroup][AddTask] failed to add memory tasks,", written.error());
    }
  }
}

Result<void> makeGroupDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  return {};
}

Result<void> writeControlFile(const std::string& path, std::string_view text) {
  // A control file takes the value in one write; the kernel rejects a bad
  // value in write or close.
  return common::file::WriteFile(path, text, 0644);
}

}  // namespace agent::cgroup
