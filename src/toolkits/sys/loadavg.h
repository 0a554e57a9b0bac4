// Reader of /proc/loadavg: the 1, 5 and 15 minute load averages.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "toolkits/sys/host_roots.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three whitespace-separated fields of the text of /proc/loadavg;
// the first that is missing or not a number is the error.
Result<Loadavg> ParseLoadAvg(std::string_view text);

// Reads and parses <proc>/loadavg.
Result<Loadavg> LoadAvg(const HostRoots& roots = {});

}  // namespace agent::sys
