// Reader of /proc/meminfo: the memory and swap figures in KiB, as the kernel
// states them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "toolkits/sys/host_roots.h"

namespace agent::sys {

// All in KiB; a figure whose line is missing or malformed stays 0.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;  // 0 on kernels that do not report it
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree, never below 0
  uint64_t SwapFree = 0;
};

// The figures of the text of /proc/meminfo. Only lines of exactly three fields
// (name, unsigned decimal number, unit) count; everything else is ignored.
Mem ParseMemInfo(std::string_view text);

// Reads and parses <proc>/meminfo; only a read failure is an error.
Result<Mem> MemInfo(const HostRoots& roots = {});

}  // namespace agent::sys
