// File-system capacity in the manner of df, and the white/black list rule that
// the disk collectors share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"
#include "toolkits/sys/mounts.h"

namespace agent::funcs {

// Whether `text` passes one list of RE2 patterns, each searched anywhere in
// the text. A white list (`white` true) passes when a pattern matches, an
// empty one never; a black list passes when no pattern matches, an empty one
// always. An invalid pattern matches nothing and is logged at ERROR level.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white);

// Capacity of one mount.
struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;   // bytes
  uint64_t BlocksUsed = 0;  // bytes
  uint64_t BlocksFree = 0;  // bytes available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;  // 1 for a read-only mount
};

// The capacity of the mount at `mountPoint`, from `statfs`; `readOnly` is the
// mount entry's flag text ("1" or "0").
Result<DeviceUsage> BuildDeviceUsage(const std::string& device, const std::string& mountPoint,
                                     const std::string& readOnly, const sys::StatfsFunc& statfs = sys::Statfs);
// The same from statistics already read.
DeviceUsage DeviceUsageOf(const std::string& device, const std::string& mountPoint, const std::string& readOnly,
                          const sys::FsStats& stats);

// statfs with a time limit per mount point. The calls are made one after the
// other by a long-lived worker thread, started on first use. A mount point
// whose call does not answer in time is skipped, with one ERROR line, and its
// call is left to finish on its worker, which the next call replaces with a
// new one; until it has, the mount point is skipped without a new call, so
// that at most one call per mount point is ever left waiting. Once it has, an
// INFO line says so and the mount point is asked again. At most 8 workers
// exist: while all of them wait on calls that hang, further calls fail at once.
// Copies share their state; the workers end when the last copy is gone.
class LimitedStatfs {
 public:
  LimitedStatfs(sys::StatfsFunc statfs, std::chrono::milliseconds limit = kStatfsLimit);

  // The statistics, or the call's error; nullopt when the mount point is skipped.
  std::optional<Result<sys::FsStats>> operator()(const std::string& mountPoint) const;

  static constexpr std::chrono::milliseconds kStatfsLimit = std::chrono::seconds(5);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The mounts of the mount table that pass the collector.filesys lists of the
// current configuration.
Result<std::vector<sys::MountEntry>> ListMountPoint(const sys::HostRoots& roots = {});

// The collector: used and free space and inodes of every listed mount that has
// blocks, and its read-only flag; nullopt when the mount table cannot be read
// or no mount gave values. Each statfs has 5 seconds to answer (LimitedStatfs).
std::optional<std::vector<MetricValue>> DfMetrics();

// DfMetrics over the given host's mount table and statfs.
std::optional<std::vector<MetricValue>> DfMetrics(const sys::HostRoots& roots, const LimitedStatfs& statfs);

}  // namespace agent::funcs
