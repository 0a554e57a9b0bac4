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
#include <thread>

#include "cgroup/cpu.h"
#include "cgroup/memory.h"
#include "common/console.h"
#include "common/file.h"
#include "config/config.h"
#include "talvern/log/log.h"
#include "toolkits/sys/kernel_release.h"
#include "toolkits/sys/fields.h"

namespace agent::cgroup {

bool CGroupCpuSwitch = false;
bool CGroupMemSwitch = false;
std::string CGroupDir;
std::string CGroupDirCpu;
std::string CGroupDirMem;

namespace {

constexpr const char kGroupName[] = "quorvex3_agent";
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
  auto mounts = common::file::ToString(env.mountsFile);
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

void DeleteCGroupsMountPoint(const Environment& env) {
  std::this_thread::sleep_for(env.settle);
  if (auto found = findCGroupsMountPoint(env); !found) {
    log::ERROR("[cgroup][deleteCGroupsMountPoint] start cgroup failed,", found.error());
    return;
  }
  removeGroupDir(CGroupDirCpu);
  removeGroupDir(CGroupDirMem);
}

void StartCGroup(uint64_t memTotal, const Environment& env) {
  std::this_thread::sleep_for(env.settle);
  int pid = static_cast<int>(::getpid());
  env.setPriority(pid, kAgentNice);
  if (!CGroupCpuSwitch && !CGroupMemSwitch) return;

  if (auto found = findCGroupsMountPoint(env); !found) {
    log::ERROR("[cgroup][StartCGroup] start cgroup failed,", found.error());
    return;
  }
  auto cfg = config::Config();
  if (CGroupCpuSwitch) {
    LimitCpu(CGroupDirCpu, kCpuPeriod, std::to_string(cpuQuota(cfg->limit.cpu)));
  }
  if (CGroupMemSwitch) {
    int64_t limit = int64_t{std::max(1, cfg->limit.memory)} * 1048576;
    if (memTotal != 0) {
      if (memTotal < kLargeHostMemTotal) {
        log::INFOF("[cgroup][StartCGroup] Memory <= 1TB, {}, set cgroup limit memory as {}\n", memTotal, limit);
      } else {
        log::INFOF("[cgroup][StartCGroup] Memory > 1TB, {}, set cgroup limit memory as 1GB\n", memTotal);
        limit = kLargeHostLimit;
      }
    }
    LimitMem(CGroupDirMem, std::to_string(limit));
  }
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  // A control file takes the value in one write; the kernel rejects a bad
  // value in write or close.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("write " + path, err));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(ErrnoError("close " + path, errno));
  return {};
}

}  // namespace agent::cgroup
