// The mount table (/proc/mounts) and file-system statistics (statfs).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "toolkits/sys/host_roots.h"

namespace agent::sys {

// One reported mount.
struct MountEntry {
  std::string Device;  // as listed, e.g. "/dev/sda1" or "tmpfs"
  std::string MountPoint;
  std::string ReadOnly;  // "1" when the options begin with "ro,", else "0"
};

// Which lines of the table to report: device, mount point, file-system type.
using MountFilter = std::function<bool(std::string_view device, std::string_view mountPoint, std::string_view fsType)>;

// The entries of a mount table text whose lines `keep` accepts. A line of
// fewer than four fields is skipped. A device under "/dev" is listed once, at
// its first line, with the shortest of its mount points (the first on a tie)
// and the read-only flag of its first line; other devices (tmpfs, overlay...)
// are listed for every line.
std::vector<MountEntry> ParseMounts(std::string_view text, const MountFilter& keep);

// ParseMounts over <proc>/mounts.
Result<std::vector<MountEntry>> ListMountPoint(const MountFilter& keep, const HostRoots& roots = {});

// What statfs reports of a file system, in its own units.
struct FsStats {
  uint64_t Blocks = 0;           // total blocks
  uint64_t BlocksFree = 0;       // free blocks
  uint64_t BlocksAvailable = 0;  // free blocks for unprivileged users
  uint64_t FragmentSize = 0;     // bytes per block
  uint64_t Inodes = 0;           // total inodes
  uint64_t InodesFree = 0;
};

// Statistics of the file system holding `path`; tests give their own.
using StatfsFunc = std::function<Result<FsStats>(const std::string& path)>;
Result<FsStats> Statfs(const std::string& path);

}  // namespace agent::sys
