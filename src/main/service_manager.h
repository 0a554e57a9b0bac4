// The service manager (systemd, Type=notify): readiness and the watchdog.
// Outside a service manager ($NOTIFY_SOCKET unset) nothing is sent.
#pragma once

namespace agent::main_ {

// Tells the service manager that start-up has completed and, when it asked
// for a watchdog (WatchdogSec=), starts the task that feeds it at half the
// watchdog period for as long as the agent runs.
void NotifyReady();

}  // namespace agent::main_
