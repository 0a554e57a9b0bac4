// The client of the heartbeat servers. Every call goes over the heartbeat
// pool, so an agent always talks to the server that the hash ring gives its
// IP. `ip` is the identity sent in the request (the agent's IP for its own
// calls); it does not choose the server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"
#include "quorvex3/heartbeat.pb.h"

namespace agent::grpc {

Result<quorvex3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip);

Result<> ReportVersion(const std::string& ip, const std::string& version);

// The host's plugins, watched processes and ports (the MonitorItems call).
Result<quorvex3::MonitorItemsResponse> MinePlugins(const std::string& ip);

// The kernel-log keyword rules (the KernelLogConf call), as received.
Result<quorvex3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

// Whether the name service lists a heartbeat server, for the loops that call
// the heartbeat servers on their own (alive signal, version report, plugin
// and keyword-rule fetches): while none is listed every call would fail
// before it is made, so a loop makes none and says so once. Each loop keeps
// one, which logs under the loop's tag the first time it finds no server and
// then each change, once.
class HbsPresence {
 public:
  explicit HbsPresence(std::string tags) : tags_(std::move(tags)) {}

  // Whether a heartbeat server is listed now.
  bool Known();
  // Returns once a heartbeat server is listed; waits for the name service to
  // change, without waking in between.
  void AwaitKnown();

 private:
  std::string tags_;   // "[cron][ReportVersion]"
  bool known_ = true;  // a server listed from the start is not logged
};

}  // namespace agent::grpc
