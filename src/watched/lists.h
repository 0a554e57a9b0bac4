// The watched processes and ports: replaced as a whole by the plugin
// synchronisation, read by the collectors. A reader takes one snapshot per
// collection and sees the old or the new list, never a mixture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quorvex3/heartbeat.pb.h"

namespace agent::watched {

using ProcessList = std::vector<quorvex3::MonitorProcess>;
using PortList = std::vector<uint32_t>;

// Empty lists until the first successful synchronisation.
std::shared_ptr<const ProcessList> MonitorProcesses();
std::shared_ptr<const PortList> Ports();

void SetMonitorProcesses(ProcessList list);
void SetPorts(PortList list);

}  // namespace agent::watched
