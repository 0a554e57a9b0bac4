/*
 * Lists mounts from the mount table text and queries file-system statistics, two independent jobs.
 * For the table, each line is split, offered to the caller's filter and then merged with earlier
 * lines of the same /dev device.
 */
#include "toolkits/sys/mounts.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstddef>
#include <unordered_map>

#include "common/file.h"
#include "toolkits/sys/fields.h"

namespace agent::sys {

std::vector<MountEntry> ParseMounts(std::string_view text, const MountFilter& keep) {
  std::vector<MountEntry> entries;
  // Position in `entries` of each /dev device listed so far (views into `text`).
  std::unordered_map<std::string_view, size_t> devIndex;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    SplitFields(TakeLine(text), fields);
    if (fields.size() < 4) continue;
    const std::string_view device = fields[0], mountPoint = fields[1], fsType = fields[2], options = fields[3];
    // Filtering comes before merging, so a rejected line neither claims its device nor shortens a
    // listed mount point.
    if (!keep(device, mountPoint, fsType)) continue;

    if (device.starts_with("/dev")) {
      // Stores an index, not a pointer, because push_back may move the entries. With /dev/sda1 at
      // /var/lib/app and then at /data, the second line adds nothing and changes the first entry's
      // mount point to /data.
      auto [it, added] = devIndex.try_emplace(device, entries.size());
      if (!added) {
        // A bind mount or a second mount of the same device: report it once,
        // at its shortest mount point.
        MountEntry& first = entries[it->second];
        if (mountPoint.size() < first.MountPoint.size()) first.MountPoint = mountPoint;
        continue;
      }
    }
    entries.push_back({std::string(device), std::string(mountPoint), options.starts_with("ro,") ? "1" : "0"});
  }
  return entries;
}

Result<std::vector<MountEntry>> ListMountPoint(const MountFilter& keep, const HostRoots& roots) {
  auto text = common::file::ToString(roots.Proc("mounts"));
  if (!text) return std::unexpected(text.error());
  // The entries own copies of their strings, so they outlive the text read here.
  return ParseMounts(*text, keep);
}

Result<FsStats> Statfs(const std::string& path) {
  struct statfs info {};
  int rc;
  // A signal can interrupt the call before it completes; only that failure is retried, any other
  // is returned with the path.
  do {
    rc = ::statfs(path.c_str(), &info);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(ErrnoError("statfs " + path, errno));
  return FsStats{
      .Blocks = info.f_blocks,
      .BlocksFree = info.f_bfree,
      .BlocksAvailable = info.f_bavail,
      .FragmentSize = static_cast<uint64_t>(info.f_frsize),
      .Inodes = info.f_files,
      .InodesFree = info.f_ffree,
  };
}

}  // namespace agent::sys
