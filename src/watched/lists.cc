/*
 * Each list sits behind a shared pointer that a setter swaps, so a replaced list lives until its
 * last reader drops it.
 */
#include "watched/lists.h"

#include <mutex>
#include <utility>

namespace agent::watched {
namespace {

// The mutex guards only the pointer copies; the lists themselves never change.
std::mutex listsMu;
// Starts as an empty list, not null, so readers can dereference without a check.
std::shared_ptr<const ProcessList> processes = std::make_shared<const ProcessList>();
std::shared_ptr<const PortList> ports = std::make_shared<const PortList>();

}  // namespace

std::shared_ptr<const ProcessList> MonitorProcesses() {
  std::lock_guard lock(listsMu);
  return processes;
}

std::shared_ptr<const PortList> Ports() {
  std::lock_guard lock(listsMu);
  return ports;
}

void SetMonitorProcesses(ProcessList list) {
  // Built before locking, so readers don't wait for the allocation.
  auto next = std::make_shared<const ProcessList>(std::move(list));
  std::lock_guard lock(listsMu);
  processes = std::move(next);
}

// Locks separately from SetMonitorProcesses, so a reader may pair new processes with old ports.
void SetPorts(PortList list) {
  auto next = std::make_shared<const PortList>(std::move(list));
  std::lock_guard lock(listsMu);
  ports = std::move(next);
}

}  // namespace agent::watched
