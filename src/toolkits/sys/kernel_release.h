// The running kernel's release, and whether a /proc/diskstats line of a given
// number of fields fits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::sys {

struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;

  // Whether a disk statistics line of `fields` fields fits this kernel.
  bool Compare(size_t fields) const;
};

// "5.10.0-136.el8.aarch64" -> 5, 10.
Result<KernelVersion> GeneKernelVersion(std::string_view release);

// The release as uname reports it; set once at start.
void SetReleaseVersion(std::string release);
std::string ReleaseVersion();

// GeneKernelVersion of ReleaseVersion, then Compare; false when it does not parse.
bool CheckKernelRelease(size_t fields);

}  // namespace agent::sys
