// Log cleanup: the rotating logger only ever creates files, so this task keeps
// the log directory bounded by age and by count.
#pragma once

#include <chrono>

#include "common/task.h"

namespace agent::cron {

inline constexpr std::chrono::seconds kCleanLogPeriod{600};

// The task body: a run at once, then one run every period (on `clock`). Never returns.
[[noreturn]] void CleanLog(std::chrono::seconds period = kCleanLogPeriod,
                           common::TickClock& clock = common::SteadyClock());

// One run over the current configuration's log section, file ages measured
// from `now`. Removes files older than log.logretention and, when more remain
// than log.logtotalsize / log.logsize allows, those whose number lies too far
// below the highest one.
void cleanLog(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace agent::cron
