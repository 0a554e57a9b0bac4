// Reader of /proc/diskstats: one sample per device that has ever been read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "toolkits/sys/host_roots.h"

namespace agent::sys {

// One device sample. Counters are the kernel's, in sectors, requests and
// milliseconds since boot.
struct DiskStats {
  int64_t Major = 0;  // never filled
  int64_t Minor = 0;
  std::string Device{};
  uint64_t ReadRequests = 0;  // reads completed
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;  // time spent doing I/O
  uint64_t MsecWeightedTotal = 0;
  std::chrono::system_clock::time_point TS{};  // when the file was read; one time per read
  // The same on the monotonic clock, which rates divide by the time between.
  std::chrono::steady_clock::time_point Taken{};

  bool operator==(const DiskStats&) const = default;
};

// The samples of a diskstats text, in file order, all stamped `ts`. Lines with
// fewer than four fields, devices never read (reads completed "0") and lines
// whose length does not fit the running kernel (CheckKernelRelease) are
// skipped; a column that is not a number fails the whole text.
Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::chrono::system_clock::time_point ts);

// ParseDiskStats of <proc>/diskstats, stamped with the time of the read and
// `taken` on the monotonic clock.
Result<std::vector<DiskStats>> ListDiskStats(
    const HostRoots& roots = {}, std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now());

}  // namespace agent::sys
