/*
 * Reports this agent to the heartbeat servers in two loops: UpdateHeartbeatAlive sends a numbered
 * alive signal each period without end, through aliveRound, while ReportVersion sends the build
 * version until three reports have succeeded. Both read the agent's address from the configuration
 * at each call, so a changed one is picked up.
 */
#include "cron/heartbeat.h"

#include "build_info.h"
#include "common/task.h"
#include "config/config.h"
#include "grpc/hbs.h"
#include "talvern/log/log.h"

namespace agent::cron {

std::chrono::seconds AlivePeriod(int64_t aliveInterval) {
  return std::chrono::seconds(aliveInterval > 0 ? aliveInterval : 60);
}

void UpdateHeartbeatAlive() {
  // Read once, before the loop: a later change of the interval doesn't alter the running period.
  const auto period = AlivePeriod(config::Config()->heartbeat.alive_interval);
  int64_t count = 0;
  grpc::HbsPresence servers("[cron][UpdateHeartbeatAlive]");
  for (;;) aliveRound(count, period, servers, common::SteadyClock());
}

void aliveRound(int64_t& count, std::chrono::nanoseconds period, grpc::HbsPresence& servers, common::TickClock& clock) {
  // Tested before the increment, so the first count after a reset is 1.
  if (count > kAliveCountLimit) {
    log::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    count = 0;
  }
  clock.SleepFor(period);
  ++count;
  if (!servers.Known()) return;  // the count goes on, as after a failure
  auto response = grpc::MineHeartbeatAlive(count, config::Config()->ip);
  if (!response) {
    log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count {}: {}", count, response.error());
    return;
  }
  log::INFOF("[cron][UpdateHeartbeatAlive] Count {} alive signal got response, timestamp: {}, duration:{}\n",
             response->count(), response->timestamp(), period.count());
}

void ReportVersion(std::chrono::nanoseconds tick, std::chrono::nanoseconds pause, common::TickClock& clock) {
  common::Ticker ticker(tick, clock);
  grpc::HbsPresence servers("[cron][ReportVersion]");
  int successes = 0;
  while (ticker.Wait()) {
    servers.AwaitKnown();
    if (!grpc::ReportVersion(config::Config()->ip, build::kVersion)) continue;  // retried at the next tick
    clock.SleepFor(pause);
    // Successes are added up, not required in a row: a failed report leaves the total as it is.
    if (++successes == 3) {
      log::INFO("[cron][ReportVersion] Report version success");
      return;
    }
  }
}

}  // namespace agent::cron
