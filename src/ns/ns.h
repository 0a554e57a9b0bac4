// The agent's short names in the name service ("heartbeatns", "transferns",
// "transfergray") and their filling from ZooKeeper.
#pragma once

#include <chrono>

#include "common/task.h"
#include "config/config.h"
#include "talvern/utils/nameservice/name_container.h"

namespace agent::ns {

inline constexpr std::chrono::milliseconds kRefreshPeriod = std::chrono::seconds(300);

// Short name -> service path: heartbeatns and transferns always (even with an
// empty path), transfergray only when transfer.gray is set.
nameservice::NameTable BuildNameTable(const config::GlobalConfig& record);

// Fills the name service from the current configuration (synchronously, with
// watches), then starts the task that refreshes every short name every
// `refreshPeriod` on `clock`. Each refresh takes zk and the short-name table
// from the configuration of the moment, so a reload, "/debug/zk" or
// "/debug/transfer" moves the name service at the next refresh: a short name
// whose node changed is filled as at start, with a watch on the new node (the
// old node's watch ends), the others are refreshed without watches. A short
// name that leaves the table (transfer.gray emptied) keeps its last list,
// which nothing asks for then.
void InitNameService(std::chrono::milliseconds refreshPeriod = kRefreshPeriod,
                     common::TickClock& clock = common::SteadyClock());

}  // namespace agent::ns
