// The port collector: whether each watched port has sockets.
#pragma once

#include <optional>
#include <vector>

#include "define/metric_value.h"
#include "toolkits/sys/shell.h"
#include "watched/lists.h"

namespace agent::funcs {

// "sys.host.port.alive" (1 or 0, tag "port=<n>") for each watched port, in
// order; a failed command ends the walk with the values gathered so far.
// Never nullopt.
std::optional<std::vector<MetricValue>> PortMetrics();

// PortMetrics over the given ports and command runner.
std::vector<MetricValue> PortMetrics(const watched::PortList& ports, const sys::CommandRunner& run);

}  // namespace agent::funcs
