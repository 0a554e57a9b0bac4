// The service manager (systemd, Type=notify): readiness and the watchdog.
// Outside a service manager ($NOTIFY_SOCKET unset) nothing is sent.
#pragma once

#include <chrono>
#include <string_view>

namespace agent::main_ {

// Tells the service manager that start-up has completed and, when it asked
// for a watchdog (WatchdogSec=), starts the task that feeds it at half the
// watchdog period for as long as the agent runs.
void NotifyReady();

// Sends `state` ("READY=1", "WATCHDOG=1") in one datagram to the socket that
// $NOTIFY_SOCKET names: a path, or an abstract name when it starts with '@'.
// 0 when the variable is unset, 1 once sent, -errno when it fails.
int Notify(std::string_view state);

// The watchdog timeout that the service manager set ($WATCHDOG_USEC), when
// $WATCHDOG_PID is unset or names this process; zero when there is none or
// the variables do not parse.
std::chrono::microseconds WatchdogTimeout();

}  // namespace agent::main_
