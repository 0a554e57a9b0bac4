// The agent's short names in the name service ("heartbeatns", "transferns",
// "transfergray") and their filling from ZooKeeper at start-up.
#pragma once

#include <chrono>

#include "config/config.h"
#include "talvern/utils/nameservice/name_container.h"

namespace agent::ns {

inline constexpr std::chrono::milliseconds kRefreshPeriod = std::chrono::seconds(300);

// Short name -> service path: heartbeatns and transferns always (even with an
// empty path), transfergray only when transfer.gray is set.
nameservice::NameTable BuildNameTable(const config::GlobalConfig& record);

// Fills the name service from the zk setting of the current configuration
// (synchronously, with watches), then starts the task that refreshes every
// short name every `refreshPeriod`. The short-name table is read once; each
// refresh reads zk from the configuration of the moment, so a reload or
// "/debug/zk" that changes it moves the name service at the next refresh.
void InitNameService(std::chrono::milliseconds refreshPeriod = kRefreshPeriod);

}  // namespace agent::ns
