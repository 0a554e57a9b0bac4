#include "grpc/hbs.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <string_view>

#include "config/config.h"
#include "grpc/connection.h"
#include "grpc/format.h"
#include "grpc/transfer.h"
#include "talvern/log/log.h"
#include "talvern/utils/nameservice/name_container.h"

namespace agent::grpc {
namespace {

// How one operation logs.
template <typename Request, typename Response>
struct HbsCall {
  std::string_view tags;     // "[grpc][MinePlugins]"
  std::string_view method;   // "/quorvex3.HeartBeater/MonitorItems"
  std::string_view failure;  // followed by " <address> failed: <error>"
  bool responseAtDebug;      // else INFO
  std::function<std::string(const Request&)> requestBody;
  std::function<std::string(const Response&)> responseBody;
};

// The frame of the four operations: borrow from the heartbeat pool, build the
// request (`build`: its session id and time stamp are those of a call that
// goes out), log it, make one call with the heartbeat deadline, log the
// outcome, give the connection back. A failed call leaves the rest of the
// pool alone; its own connection is closed when the call went unanswered
// (deadline, connection lost), kept when the server answered with a status.
template <typename Request, typename Response, typename Build>
Result<Response> CallHbs(const HbsCall<Request, Response>& how, Build build) {
  const auto timeout = std::chrono::seconds(config::Config()->heartbeat.timeout);
  auto borrowed = HbsGrpcCache.GetOneHbsConn(timeout);
  if (!borrowed) {
    log::ERRORF("{} get connection to hbs failed: {}", how.tags, borrowed.error());
    return std::unexpected(borrowed.error());
  }
  GiveBackOnExit giveBack(borrowed->conn);
  if (borrowed->isNewCreated) CountHbsConnCreated();
  const std::string& address = borrowed->conn.addr;

  const Request request = build();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  log::DEBUGF("{} request to hbs {},body: {}", how.tags, address, LazyText{[&] { return how.requestBody(request); }});
  Response response;
  if (auto status = borrowed->conn.C->Call(how.method, request, response, deadline); !status.ok()) {
    log::ERRORF("{} {} failed: {}", how.failure, address, StatusText(status));
    return std::unexpected(StatusError(status));
  }
  LazyText body{[&] { return how.responseBody(response); }};
  if (how.responseAtDebug) {
    log::DEBUGF("{} response from hbs {},body: {}", how.tags, address, body);
  } else {
    log::INFOF("{} response from hbs {},body: {}", how.tags, address, body);
  }
  return response;
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Result<quorvex3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count, const std::string& ip) {
  static const HbsCall<quorvex3::HeartbeatAliveRequest, quorvex3::HeartbeatAliveResponse> how{
      "[grpc][MineHeartbeatAlive]",
      "/quorvex3.HeartBeater/HeartbeatAlive",
      "[grpc][MineHeartbeatAlive]get response from hbs",
      false,
      JsonForm,
      AliveResponseJson};
  return CallHbs(how, [&] {
    quorvex3::HeartbeatAliveRequest request;
    request.set_ip(ip);
    request.set_sessionid(NewSessionId());
    request.set_timestamp(NowSeconds());
    request.set_count(count);
    return request;
  });
}

Result<> ReportVersion(const std::string& ip, const std::string& version) {
  static const HbsCall<quorvex3::ReportVersionRequest, quorvex3::ReportVersionResponse> how{
      "[grpc][ReportVersion]",
      "/quorvex3.HeartBeater/ReportVersion",
      "[grpc][ReportVersion] report version to hbs",
      true,
      TextForm,
      TextForm};
  auto response = CallHbs(how, [&] {
    quorvex3::ReportVersionRequest request;
    request.set_ip(ip);
    request.set_version(version);
    request.set_sessionid(NewSessionId());
    return request;
  });
  if (!response) return std::unexpected(response.error());
  return {};
}

Result<quorvex3::MonitorItemsResponse> MinePlugins(const std::string& ip) {
  static const HbsCall<quorvex3::MonitorItemsRequest, quorvex3::MonitorItemsResponse> how{
      "[grpc][MinePlugins]",
      "/quorvex3.HeartBeater/MonitorItems",
      "[grpc][MinePlugins] sync my plugins from hbs",
      false,
      TextForm,
      TextForm};
  return CallHbs(how, [&] {
    quorvex3::MonitorItemsRequest request;
    request.set_ip(ip);
    request.set_sessionid(NewSessionId());
    return request;
  });
}

Result<quorvex3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) {
  static const HbsCall<quorvex3::KernelLogConfRequest, quorvex3::KernelLogConfResponse> how{
      "[grpc][MineKernelLogKeywords]",
      "/quorvex3.HeartBeater/KernelLogConf",
      "[grpc][MineKernelLogKeywords] get response from hbs",
      false,
      JsonForm,
      KernelLogDigest};
  return CallHbs(how, [&] {
    quorvex3::KernelLogConfRequest request;
    request.set_ip(ip);
    request.set_sessionid(NewSessionId());
    request.set_timestamp(NowSeconds());
    return request;
  });
}

bool HbsPresence::Known() {
  // The lookup that GetOneHbsConn makes first: it fails on no key and on an empty list.
  auto servers = GetAllServiceAddr("heartbeatns");
  const bool known = servers.has_value();
  if (known != known_) {
    if (known) {
      log::INFOF("{} a heartbeat server is known now: heartbeat calls go ahead", tags_);
    } else {
      log::WARNF("{} no heartbeat server known ({}): no heartbeat calls until the name service lists one", tags_,
                 servers.error());
    }
    known_ = known;
  }
  return known;
}

void HbsPresence::AwaitKnown() {
  auto& names = nameservice::nameContainer();
  for (;;) {
    const uint64_t seen = names.Changes();  // read before looking: a change after it ends the wait
    if (Known()) return;
    names.WaitForChange(seen);
  }
}

}  // namespace agent::grpc
