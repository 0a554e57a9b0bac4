// The client of the heartbeat servers. Every call goes over the heartbeat
// pool, so an agent always talks to the server that the hash ring gives its
// IP. `ip` is the identity sent in the request (the agent's IP for its own
// calls); it does not choose the server.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "quorvex3/heartbeat.pb.h"

namespace agent::grpc {

Result<quorvex3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip);

Result<> ReportVersion(const std::string& ip, const std::string& version);

// The host's plugins, watched processes and ports (the MonitorItems call).
Result<quorvex3::MonitorItemsResponse> MinePlugins(const std::string& ip);

// The kernel-log keyword rules (the KernelLogConf call), as received.
Result<quorvex3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

}  // namespace agent::grpc
