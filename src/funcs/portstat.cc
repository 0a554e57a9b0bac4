#include "funcs/portstat.h"

#include <fmt/format.h>

#include <chrono>

#include "common/file.h"
#include "funcs/common.h"
#include "toolkits/sys/fields.h"

namespace agent::funcs {

std::optional<std::vector<MetricValue>> PortMetrics() {
  auto ports = watched::Ports();  // one snapshot for the whole walk
  return PortMetrics(*ports, RunShellCommand);
}

std::vector<MetricValue> PortMetrics(const watched::PortList& ports, const sys::CommandRunner& run) {
  std::vector<MetricValue> values;
  for (uint32_t port : ports) {
    // Counts the TCP and UDP sockets whose local address ends with ":<port>".
    auto listing =
        sys::RunLogged(run, "PortMetrics", fmt::format("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:{}$/'|wc -l", port),
                       std::chrono::seconds(5));
    if (!listing) return values;
    auto count = sys::ParseNumber<double>(common::file::Trim(listing->output));
    const double alive = count && *count != 0 ? 1 : 0;
    values.push_back(NewMetricValue("sys.host.port.alive", "gauge", {fmt::format("port={}", port)}, alive));
  }
  return values;
}

}  // namespace agent::funcs
