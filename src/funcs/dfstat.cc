#include "funcs/dfstat.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "common/task.h"
#include "config/config.h"
#include "define/host_gauges.h"
#include "define/metrics.h"
#include "funcs/common.h"
#include "talvern/log/log.h"

namespace agent::funcs {

namespace {

// The compiled form of a pattern text. Checks run every second against the
// same few configured patterns, so each text is compiled once; a reload that
// brings new texts compiles them at their first check. Bounded: the table
// starts again empty when it is full.
std::shared_ptr<const RE2> Compiled(const std::string& pattern) {
  constexpr size_t kMaxPatterns = 256;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const RE2>> compiled;
  std::lock_guard lock(mu);
  if (auto found = compiled.find(pattern); found != compiled.end()) return found->second;
  if (compiled.size() >= kMaxPatterns) compiled.clear();
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  compiled.emplace(pattern, re);
  return re;
}

}  // namespace

bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white) {
  for (const std::string& pattern : patterns) {
    const std::shared_ptr<const RE2> re = Compiled(pattern);
    if (!re->ok()) {
      log::ERROR("[funcs][CheckRegexpList] invalid regexp skipped:", pattern, re->error());
      continue;
    }
    if (RE2::PartialMatch(text, *re)) return white;
  }
  return !white;
}

namespace {

// The read-only flag text as a number; 0 when it is not one.
double parseReadOnly(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// A mount line is reported when its device, mount point or type is on a white
// list, and none of them is on a black list.
bool keepMount(const config::FileSysConfig& lists, std::string_view device, std::string_view mountPoint,
               std::string_view fsType) {
  bool white = CheckRegexpList(device, lists.mountDevice.whitelist, true) ||
               CheckRegexpList(mountPoint, lists.mountPoint.whitelist, true) ||
               CheckRegexpList(fsType, lists.fileSystem.whitelist, true);
  return white && CheckRegexpList(device, lists.mountDevice.blacklist, false) &&
         CheckRegexpList(mountPoint, lists.mountPoint.blacklist, false) &&
         CheckRegexpList(fsType, lists.fileSystem.blacklist, false);
}

}  // namespace

Result<DeviceUsage> BuildDeviceUsage(const std::string& device, const std::string& mountPoint,
                                     const std::string& readOnly, const sys::StatfsFunc& statfs) {
  auto stats = statfs(mountPoint);
  if (!stats) return std::unexpected(stats.error());
  return DeviceUsageOf(device, mountPoint, readOnly, *stats);
}

DeviceUsage DeviceUsageOf(const std::string& device, const std::string& mountPoint, const std::string& readOnly,
                          const sys::FsStats& stats) {
  DeviceUsage usage{.MountDevice = device, .MountPoint = mountPoint};
  uint64_t used = stats.Blocks - stats.BlocksFree;
  usage.BlocksAll = stats.Blocks * stats.FragmentSize;
  usage.BlocksUsed = used * stats.FragmentSize;
  usage.BlocksFree = stats.BlocksAvailable * stats.FragmentSize;
  // The share of the space open to users that is taken. With nothing open to
  // users (no blocks, or all free ones reserved) the mount counts as full.
  uint64_t usable = used + stats.BlocksAvailable;
  usage.BlocksUsedPercent =
      stats.Blocks == 0 || usable == 0 ? 100 : static_cast<double>(used) * 100 / static_cast<double>(usable);
  usage.BlocksFreePercent = 100 - usage.BlocksUsedPercent;

  usage.InodesAll = stats.Inodes;
  usage.InodesUsed = stats.Inodes - stats.InodesFree;
  usage.InodesFree = stats.InodesFree;
  usage.InodesUsedPercent =
      stats.Inodes == 0 ? 100 : static_cast<double>(usage.InodesUsed) * 100 / static_cast<double>(stats.Inodes);
  usage.InodesFreePercent = 100 - usage.InodesUsedPercent;

  usage.ReadOnly = parseReadOnly(readOnly);
  return usage;
}

// One statfs call, shared by the caller that waits for it and the worker that makes it.
struct StatfsCall {
  std::string mountPoint;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<sys::FsStats>> result;
  std::atomic<bool> done{false};  // result is set; read without the lock
};

namespace {

// The threads that make the statfs calls of one limiter. A worker takes calls
// from the queue one after the other. A call that hangs keeps its worker; the
// next call then finds no idle worker and starts a new one, so the hung
// worker is simply left behind. When it comes back and another worker is
// idle, it ends. At most kMaxWorkers threads exist; while all of them hang,
// further calls fail at once.
struct StatfsWorkers : std::enable_shared_from_this<StatfsWorkers> {
  static constexpr size_t kMaxWorkers = 8;

  explicit StatfsWorkers(sys::StatfsFunc statfs) : statfs(std::move(statfs)) {}

  // Queues `call` for a worker, starting one when none is idle; false when
  // all kMaxWorkers are busy.
  bool Submit(std::shared_ptr<StatfsCall> call) {
    std::lock_guard lock(mu);
    if (queue.size() >= idle) {  // no idle worker left for this call
      if (workers >= kMaxWorkers) return false;
      ++workers;
      common::StartTask("statfs", [self = shared_from_this()] { self->Work(); });
    }
    queue.push_back(std::move(call));
    ready.notify_one();
    return true;
  }

  // Lets the workers end once their calls are done.
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    ready.notify_all();
  }

 private:
  void Work() {
    std::unique_lock lock(mu);
    ++idle;
    while (true) {
      ready.wait(lock, [&] { return closed || !queue.empty(); });
      if (queue.empty()) break;  // closed
      --idle;
      std::shared_ptr<StatfsCall> call = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      auto result = statfs(call->mountPoint);
      lock.lock();
      // Counted as idle before the caller hears the answer, so that its next
      // call finds this worker instead of starting another.
      const bool replaced = idle > queue.size();  // another worker took over while this one hung
      if (replaced) {
        --workers;
      } else {
        ++idle;
      }
      lock.unlock();
      {
        std::lock_guard answer(call->mu);
        call->result = std::move(result);
        call->done.store(true);
      }
      call->cv.notify_one();
      if (replaced) return;
      lock.lock();
    }
    --idle;
    --workers;
  }

  const sys::StatfsFunc statfs;
  std::mutex mu;
  std::condition_variable ready;  // a call was queued, or the limiter is gone
  std::deque<std::shared_ptr<StatfsCall>> queue;
  size_t workers = 0;  // threads started and not ended
  size_t idle = 0;     // workers waiting for a call
  bool closed = false;
};

}  // namespace

struct LimitedStatfs::State {
  State(sys::StatfsFunc statfs, std::chrono::milliseconds limit)
      : limit(limit), workers(std::make_shared<StatfsWorkers>(std::move(statfs))) {}
  ~State() { workers->Close(); }

  std::chrono::milliseconds limit;
  std::shared_ptr<StatfsWorkers> workers;  // shared with the worker threads
  std::mutex mu;
  // Mount point -> its call that did not answer in time.
  std::map<std::string, std::shared_ptr<StatfsCall>, std::less<>> waiting;
};

LimitedStatfs::LimitedStatfs(sys::StatfsFunc statfs, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(std::move(statfs), limit)) {}

std::optional<Result<sys::FsStats>> LimitedStatfs::operator()(const std::string& mountPoint) const {
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->waiting.find(mountPoint);
    if (it != state_->waiting.end()) {
      if (!it->second->done.load()) return std::nullopt;  // still waiting: no second call
      state_->waiting.erase(it);
      log::INFOF("[funcs][DfMetrics] statfs {} answers again", mountPoint);
    }
  }

  auto call = std::make_shared<StatfsCall>();
  call->mountPoint = mountPoint;
  if (!state_->workers->Submit(call)) {
    return Fail(fmt::format("statfs {}: not asked, {} earlier statfs calls still hang", mountPoint,
                            StatfsWorkers::kMaxWorkers));
  }
  {
    std::unique_lock lock(call->mu);
    if (call->cv.wait_for(lock, state_->limit, [&] { return call->result.has_value(); })) return call->result;
  }
  log::ERRORF("[funcs][DfMetrics] statfs {} did not answer within {} ms, skipped until it answers", mountPoint,
              state_->limit.count());
  std::lock_guard lock(state_->mu);
  state_->waiting[mountPoint] = std::move(call);
  return std::nullopt;
}

Result<std::vector<sys::MountEntry>> ListMountPoint(const sys::HostRoots& roots) {
  auto config = config::Config();  // one snapshot for the whole table
  const config::FileSysConfig& lists = config->collector.filesys;
  return sys::ListMountPoint([&lists](std::string_view device, std::string_view mountPoint,
                                      std::string_view fsType) { return keepMount(lists, device, mountPoint, fsType); },
                             roots);
}

std::optional<std::vector<MetricValue>> DfMetrics() {
  static const LimitedStatfs statfs(sys::Statfs);
  return DfMetrics(sys::HostRoots{}, statfs);
}

namespace {

// Removes the disk_df_* and disk_inodes_* series of mounts that left the
// mount table (or the configured lists) since the last pass; the series are
// walked only when some did. A listed mount whose statfs failed keeps its
// series until it answers again or leaves.
void RemoveSeriesOfGoneMounts(const std::vector<sys::MountEntry>& mounts) {
  using Key = std::pair<std::string, std::string>;  // device, mount point
  static std::mutex mu;
  static std::set<Key> listedBefore;
  std::set<Key> listed;
  for (const sys::MountEntry& mount : mounts) listed.emplace(mount.Device, mount.MountPoint);
  std::set<Key> gone;
  {
    std::lock_guard lock(mu);
    std::set_difference(listedBefore.begin(), listedBefore.end(), listed.begin(), listed.end(),
                        std::inserter(gone, gone.end()));
    listedBefore = std::move(listed);
  }
  if (gone.empty()) return;
  define::HostGauges& gauges = define::Host();
  for (define::GaugeVec* gauge :
       {gauges.disk_df_free.get(), gauges.disk_df_used.get(), gauges.disk_df_free_percent.get(),
        gauges.disk_df_used_percent.get(), gauges.disk_inodes_free.get(), gauges.disk_inodes_used.get(),
        gauges.disk_inodes_free_percent.get(), gauges.disk_inodes_used_percent.get()}) {
    gauge->DeleteSeriesIf([&](const std::vector<std::string>& labels) {
      return gone.contains({labels[0], labels[1]});
    });
  }
}

}  // namespace

std::optional<std::vector<MetricValue>> DfMetrics(const sys::HostRoots& roots, const LimitedStatfs& statfs) {
  auto mounts = ListMountPoint(roots);
  if (!mounts) {
    log::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    return std::nullopt;
  }

  std::vector<MetricValue> values;
  define::HostGauges& gauges = define::Host();
  for (const sys::MountEntry& mount : *mounts) {
    auto stats = statfs(mount.MountPoint);
    if (!stats) continue;  // does not answer: logged by the limiter
    if (!*stats) {
      log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", stats->error(), mount.Device, mount.MountPoint);
      continue;
    }
    const DeviceUsage usage = DeviceUsageOf(mount.Device, mount.MountPoint, mount.ReadOnly, **stats);
    if (usage.BlocksAll == 0) continue;  // pseudo file systems

    const std::string tags[] = {"device=" + mount.Device, "mount=" + mount.MountPoint};
    auto add = [&](const define::Metric& metric, double value) {
      values.push_back(NewMetricValue(metric.Name, "gauge", tags, value));
    };
    add(define::DiskUsed, static_cast<double>(usage.BlocksUsed));
    add(define::DiskFree, static_cast<double>(usage.BlocksFree));
    add(define::DiskUsedPercent, usage.BlocksUsedPercent);
    add(define::DiskFreePercent, usage.BlocksFreePercent);
    add(define::DiskFsReadOnly, usage.ReadOnly);
    // File systems without inode counts (vfat, some network mounts) get
    // neither inode values nor gauges.
    if (usage.InodesAll == 0) continue;
    add(define::DiskInodesUsed, static_cast<double>(usage.InodesUsed));
    add(define::DiskInodesFree, static_cast<double>(usage.InodesFree));
    add(define::DiskInodesUsedPercent, usage.InodesUsedPercent);
    add(define::DiskInodesFreePercent, usage.InodesFreePercent);

    const std::string_view labels[] = {mount.Device, mount.MountPoint};
    gauges.disk_df_free->WithLabelValues(labels).Set(static_cast<double>(usage.BlocksFree));
    gauges.disk_df_used->WithLabelValues(labels).Set(static_cast<double>(usage.BlocksUsed));
    gauges.disk_df_free_percent->WithLabelValues(labels).Set(usage.BlocksFreePercent);
    gauges.disk_df_used_percent->WithLabelValues(labels).Set(usage.BlocksUsedPercent);
    gauges.disk_inodes_free->WithLabelValues(labels).Set(static_cast<double>(usage.InodesFree));
    gauges.disk_inodes_used->WithLabelValues(labels).Set(static_cast<double>(usage.InodesUsed));
    gauges.disk_inodes_free_percent->WithLabelValues(labels).Set(usage.InodesFreePercent);
    gauges.disk_inodes_used_percent->WithLabelValues(labels).Set(usage.InodesUsedPercent);
  }
  RemoveSeriesOfGoneMounts(*mounts);
  if (values.empty()) return std::nullopt;
  return values;
}

}  // namespace agent::funcs
