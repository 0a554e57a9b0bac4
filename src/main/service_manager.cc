#include "main/service_manager.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "common/task.h"
#include "talvern/log/log.h"

namespace agent::main_ {

void NotifyReady() {
  // Only the main process may notify (NotifyAccess=main), so the variables
  // that plugin scripts inherit give them no say.
  if (int sent = sd_notify(0, "READY=1"); sent < 0) {
    log::ERRORF("[main][NotifyReady] notify the service manager failed: {}", std::strerror(-sent));
  }
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return;
  const auto period = std::chrono::microseconds(usec / 2);
  log::INFOF("[main][NotifyReady] watchdog period {} ms, fed every {} ms", usec / 1000, usec / 2000);
  common::StartTask("watchdog", [period] {
    common::Ticker ticker(period);
    while (ticker.Wait()) sd_notify(0, "WATCHDOG=1");
  });
}

}  // namespace agent::main_
