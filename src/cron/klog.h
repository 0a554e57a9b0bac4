// The kernel-log keyword refresh: the rules come from the heartbeat servers
// every 300 seconds and replace the process-wide list (watched/klog.h).
#pragma once

#include <cstdint>

#include "grpc/hbs.h"

namespace agent::cron {

// Clears KlogConfInited, then one refresh at once and one every 300 seconds.
[[noreturn]] void UpdateKlogConf();

// One refresh: `count` (the refreshes so far) goes up by one, the rules are
// asked for with the agent's current IP and taken when there are any. No
// call while `servers` knows no heartbeat server.
void updateKlogConfOnce(int64_t& count, grpc::HbsPresence& servers);

}  // namespace agent::cron
