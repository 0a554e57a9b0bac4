// The two heartbeat loops: the alive signal for the life of the process, and
// the version report, which ends after three successful reports.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/task.h"
#include "grpc/hbs.h"

namespace agent::cron {

// The alive count starts again at 1 after this one (about a year of signals
// at the default period).
inline constexpr int64_t kAliveCountLimit = 518399;

// The alive period: heartbeat.alive_interval seconds, 60 when not positive.
std::chrono::seconds AlivePeriod(int64_t aliveInterval);

// The alive loop: heartbeat.alive_interval read once, then forever one round
// per period, the first one period after the start.
[[noreturn]] void UpdateHeartbeatAlive();

// One round of the alive loop: the reset check, the wait of `period` (on `clock`), then
// one signal with the next count (failures are logged; the count goes on).
// While `servers` knows no heartbeat server the count goes on but no signal
// is sent.
void aliveRound(int64_t& count, std::chrono::nanoseconds period, grpc::HbsPresence& servers,
                common::TickClock& clock = common::SteadyClock());

// The version loop: a report every `tick` (on `clock`) until one succeeds,
// then a pause (on `clock` too); after the third success it logs and returns. Never returns
// while the servers keep failing. While the name service lists no heartbeat
// server it makes no report and sleeps until one is listed; the report then
// goes out at once.
void ReportVersion(std::chrono::nanoseconds tick = std::chrono::seconds(1),
                   std::chrono::nanoseconds pause = std::chrono::seconds(600),
                   common::TickClock& clock = common::SteadyClock());

}  // namespace agent::cron
