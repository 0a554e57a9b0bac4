// The open-files collector: allocated file handles against the smaller of the
// kernel's limit and the nofile limit of limits.conf.
#pragma once

#include <optional>
#include <vector>

#include "define/metric_value.h"
#include "toolkits/sys/host_roots.h"

namespace agent::funcs {

// "sys.host.open.file.used", ".used.percent" (a fraction of 1) and ".max";
// nullopt, with one ERROR line, when a file cannot be read or parsed.
std::optional<std::vector<MetricValue>> OpenFileNum();

// OpenFileNum over the given host.
std::optional<std::vector<MetricValue>> OpenFileNum(const sys::HostRoots& roots);

}  // namespace agent::funcs
