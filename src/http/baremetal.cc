/*
 * Serves small machines behind this host over HTTP and passes their requests on to the transfer
 * and heartbeat servers. Each POST handler makes its upstream call under an identity set here
 * rather than the one the machine sent, then translates the result into a JSON reply with a
 * RetCode; refusals go out with status 400. startHttp4BareMetal runs serveBareMetal in a task of
 * its own, which builds the server, registers the routes and then stays in serve until the
 * listener fails. The handlers keep no state between requests and read the agent's IP from the
 * configuration each time.
 */
#include "http/baremetal.h"

#include <chrono>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_decode.h"
#include "common/task.h"
#include "config/config.h"
#include "define/counters.h"
#include "grpc/format.h"
#include "grpc/hbs.h"
#include "grpc/thirdpart.h"
#include "http/push.h"
#include "http/reply.h"
#include "http/server.h"
#include "talvern/log/log.h"

namespace agent::http {
namespace {

// An idle kept-alive connection of a mini host is closed after this long.
constexpr std::chrono::seconds kIdleTimeout{600};

// The bodies of "/heartbeat" and "/process" (the servers' request messages).
struct AliveBody {
  std::string Ip;
  std::string SessionId;
  int64_t TimeStamp = 0;
  // The one field of this body that Heartbeat4MiniHost passes on; the identity it sends comes from
  // MiniIdentity, not from Ip.
  int64_t Count = 0;
};

template <class V>
void Fields(V& v, AliveBody& r) {
  v("Ip", r.Ip);
  v("SessionId", r.SessionId);
  v("TimeStamp", r.TimeStamp);
  v("Count", r.Count);
}

// ProcessCollectTask4MiniHost decodes this body only to refuse a malformed one; the values do not
// influence the reply.
struct AgentHeartbeatBody {
  std::string Ip;
  std::string SessionId;
  std::string AgentVersion;
};

template <class V>
void Fields(V& v, AgentHeartbeatBody& r) {
  v("Ip", r.Ip);
  v("SessionId", r.SessionId);
  v("AgentVersion", r.AgentVersion);
}

// Gives the handlers' refusals one shape. Handlers return right after it, so that a request gets a
// single reply.
void Refuse(Response& res, int retCode, std::string_view message) {
  ReplyJson(res, {{"Message", message}, {"RetCode", retCode}}, 400);
}

std::string MiniIdentity() { return config::Config()->ip + "-mini"; }

}  // namespace

// Decodes, relabels and checks the batch before anything is sent, so one broken value refuses the
// whole upload.
void Upload4MiniHost(const Request& req, Response& res) {
  auto request = DecodeUpload(req.body);
  if (!request) {
    // The refusal is logged only when RefusalToLog returns a value, whose text ends the line; the
    // reply is sent either way.
    if (auto leftOut = RefusalToLog(req)) {
      log::ERRORF("[http][Upload4MiniHost] Invalid data Format: {}{}", request.error().text, *leftOut);
    }
    return Refuse(res, kRetInvalidFormat, "Invalid data Format");
  }
  // Taken before the upload, which may fill an empty session id in the request, so the reply shows
  // the id as received.
  nlohmann::json result = {{"Total", request->metricvalues_size()}, {"SessionId", request->sessionid()}};
  // Replaces whatever IP the machine sent. The value is never empty, so the upload's own filling
  // of an empty Ip leaves it alone.
  request->set_ip(config::Config()->ip + "-minihost");

  if (auto broken = CheckMiniHostValues(request->metricvalues())) {
    if (auto leftOut = RefusalToLog(req)) {
      log::ERRORF("[http][Upload4MiniHost]{}, check data failed, {}, data: {}{}", request->sessionid(), "<nil>",
                  grpc::TextForm(request->metricvalues(broken->index)), *leftOut);
    }
    // Of the failed checks, only a bad timestamp is counted as a failed upload.
    if (broken->retCode == kRetBadTimestamp) ++define::ThirdPartFailedNum;
    result["Message"] = broken->message;
    result["RetCode"] = broken->retCode;
    return ReplyJson(res, result, 400);
  }

  auto sent = grpc::ThirdPartUpload(*request, 0);
  if (!sent.status) {
    ++define::ThirdPartFailedNum;
    // The session id logged here can differ from the one in the reply: the upload may have put a
    // new one into the request.
    log::ERRORF("[Upload4MiniHost]{}, {} ThirdPartUpload failed, err: {}", request->sessionid(), request->ip(),
                sent.status.error());
    // The upload's own map is sent, since it already holds the Message and RetCode of the step
    // that failed.
    return ReplyJson(res, sent.result, 400);
  }
  // A partly rejected batch also ends here, because its status carries no error. The reply then
  // has Total but not the Valid and Invalid counts of the upload's map.
  result["Message"] = "ok";
  result["RetCode"] = kRetOk;
  ReplyJson(res, result);
}

void Heartbeat4MiniHost(const Request& req, Response& res) {
  auto body = common::DecodeJson<AliveBody>(req.body);
  if (!body) {
    if (auto leftOut = RefusalToLog(req)) {
      log::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: {}{}", body.error().text, *leftOut);
    }
    return Refuse(res, kRetInvalidFormat, "Invalid data Format");
  }
  if (auto alive = grpc::MineHeartbeatAlive(body->Count, MiniIdentity()); !alive) {
    log::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: {}", alive.error());
    // The message is the same as for a malformed body, so a client has to tell the two apart by
    // RetCode.
    return Refuse(res, kRetHeartbeatFailed, "Invalid data Format");
  }
  ReplyJson(res, {{"Message", "ok"}, {"RetCode", kRetOk}});
}

void ProcessCollectTask4MiniHost(const Request& req, Response& res) {
  if (auto body = common::DecodeJson<AgentHeartbeatBody>(req.body); !body) {
    if (auto leftOut = RefusalToLog(req)) {
      log::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: {}{}", body.error().text, *leftOut);
    }
    return Refuse(res, kRetInvalidFormat, "Invalid data Format");
  }
  auto items = grpc::MinePlugins(MiniIdentity());
  if (!items) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: {}", items.error());
    return Refuse(res, kRetHeartbeatFailed, "Invalid data Format");
  }
  // Starts as null, which the first push_back turns into an array: ports 80 and 443 give [80,443],
  // while no ports give null and not []. The process list below works the same way.
  nlohmann::json ports = nullptr;
  for (uint32_t port : items->monitorports()) ports.push_back(port);
  nlohmann::json processes = nullptr;
  for (const auto& process : items->monitorprocesses()) {
    // Parsed back from text so that the process is nested in the reply as a JSON object and not as
    // a quoted string.
    processes.push_back(nlohmann::json::parse(grpc::JsonForm(process)));
  }
  ReplyJson(res, {{"Message", "ok"}, {"Port", ports}, {"Process", processes}, {"RetCode", kRetOk}});
}

// Reads nothing from the request, so there is no malformed body to refuse.
void KLogConfMiniHost(const Request&, Response& res) {
  auto rules = grpc::MineKernelLogKeywords("minihost");
  if (!rules) {
    log::ERRORF("[http][KLogConfMiniHost] get raw data error: {}", rules.error());
    return Refuse(res, kRetErrorData, "Error data");
  }
  // The rule list keeps the field order of its message; the outer keys are
  // written in ascending order.
  ReplyJsonText(res, fmt::format(R"({{"DataSet":{},"Message":"ok","RetCode":{}}})", grpc::JsonForm(*rules), kRetOk));
}

void router4BareMetal(Listener& server) {
  // Wrapped in a JSON value so that the IP is sent as a quoted JSON string.
  server.Get("/host", [](const Request&, Response& res) { ReplyJson(res, nlohmann::json(config::Config()->ip)); });
  server.Post("/upload", Upload4MiniHost, RefuseWithRetCode);
  server.Post("/heartbeat", Heartbeat4MiniHost, RefuseWithRetCode);
  server.Post("/process", ProcessCollectTask4MiniHost, RefuseWithRetCode);
  server.Post("/klog", KLogConfMiniHost, RefuseWithRetCode);
}

// The limits and routes have to be set before serve, which does not return while the listener
// works.
Result<> serveBareMetal(const std::string& host, int port) {
  auto server = newServer();
  server->limits().idleTimeout = kIdleTimeout;
  registerProfiling(*server);
  router4BareMetal(*server);
  auto served = serve(*server, host, port);
  if (!served) {
    log::ERRORF("[http][startHttp4BareMetal] http server listen {}:{} failed, err: {}", host, port, served.error());
  }
  return served;
}

void startHttp4BareMetal() {
  // Read once and captured by value, because the task outlives this function; a later change of
  // the configured port does not move the running listener.
  const int port = static_cast<int>(config::Config()->http.listen_port);
  common::StartTask("http_baremetal", [port] {
    if (auto served = serveBareMetal(kBareMetalHost, port); !served) {
      log::ERROR("[http][StartHttp] bare-metal listener failed:", served.error());
    }
  });
}

}  // namespace agent::http
