#include "grpc/thirdpart.h"

#include <fmt/format.h>

#include "config/config.h"
#include "define/counters.h"
#include "grpc/dialoptions.h"
#include "grpc/format.h"
#include "grpc/transfer.h"
#include "talvern/log/log.h"

namespace agent::grpc {
namespace {

constexpr char kNoAddress[] = "get transfer addr from zk failed";
constexpr char kNoGrayAddress[] = "get UpdateGary addr from zk failed";
constexpr char kEmptyToken[] = "Third part request token is empty";

std::string InvalidText(int64_t total, int64_t invalid) {
  return fmt::format("points total:{},invalid num:{}", total, invalid);
}

// An empty Ip or SessionId of a pushed request is filled in place.
void CompleteRequest(quorvex3::TransferRequest& request) {
  if (request.ip().empty()) request.set_ip(config::Config()->ip);
  if (request.sessionid().empty()) request.set_sessionid(NewSessionId());
}

}  // namespace

UploadReply ThirdPartUpload(quorvex3::TransferRequest& request, int retry) {
  const int64_t total = request.metricvalues_size();
  UploadReply reply;
  auto& result = reply.result;
  result["Total"] = total;
  result["Valid"] = 0;
  result["SessionId"] = request.sessionid();
  auto fail = [&](int code, const std::string& message) {
    result["Message"] = message;
    result["RetCode"] = code;
    reply.status = Fail(message);
    return reply;
  };

  if (total == 0) {
    result["Message"] = "empty point";
    result["RetCode"] = kRetEmptyPoint;
    return reply;
  }
  auto address = MainAddress("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
  if (!address) return fail(kRetNoAddress, kNoAddress);
  auto channel = Dial(*address, ProxyUse::kFromEnvironment);
  if (!channel) {
    log::ERRORF("[grpc][ThirdPartUpdate] connection to transfer {} failed: {}", *address, channel.error());
    return fail(kRetDialFailed, channel.error().text());
  }
  CompleteRequest(request);
  if (request.token().empty()) {
    log::ERROR("[grpc][ThirdPartUpdate] Third part request token is empty");
    return fail(kRetEmptyToken, kEmptyToken);
  }
  if (retry == 0) {
    log::INFOF("[grpc][ThirdPartUpdate] request to transfer: {},body: {}", *address,
               LazyText{[&] { return RequestText(request); }});
  }
  auto response = CallUpdate(*channel, request);
  if (!response) {
    log::ERRORF("[grpc][ThirdPartUpdate] sender to transfer: {} failed: {}", *address, response.error());
    return fail(kRetCallFailed, response.error().text());
  }
  define::ThirdPartSuccessNum += total;
  define::ThirdPartCurrentLatency = response->latency();
  define::RaiseMax(define::ThirdPartMaxLatency, response->latency());
  log::INFOF("[grpc][ThirdPartUpdate] response from transfer: {},body: {}", *address,
             LazyText{[&] { return ResponseJson(*response); }});

  const int64_t invalid = response->invalid();
  if (invalid < 1) {
    result["Valid"] = total;
    return reply;
  }
  define::ThirdPartInvalidPoints = invalid;
  if (invalid == total) {
    result["Invalid"] = invalid;
    return fail(kRetAllInvalid, InvalidText(total, invalid));
  }
  result["Valid"] = total - invalid;
  result["Invalid"] = invalid;
  result["Message"] = InvalidText(response->total(), invalid);
  return reply;
}

UploadReply ThirdPartGaryUpload(quorvex3::TransferRequest& request, int retry) {
  const int64_t total = request.metricvalues_size();
  UploadReply reply;
  auto& result = reply.result;
  result["Total"] = total;
  result["Invalid"] = 0;
  result["SessionID"] = request.sessionid();
  auto fail = [&](const std::string& message) {
    result["Message"] = message;
    reply.status = Fail(message);
    return reply;
  };

  if (total == 0) return reply;
  auto address = GrayAddress("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
  if (!address) {
    result["Message"] = kNoAddress;
    reply.status = Fail(kNoGrayAddress);
    return reply;
  }
  auto channel = Dial(*address, ProxyUse::kFromEnvironment);
  if (!channel) {
    log::ERRORF("[grpc][ThirdPartGaryUpload] connection to transfer {} failed: {}", *address, channel.error());
    return fail(channel.error().text());
  }
  CompleteRequest(request);
  if (request.token().empty()) {
    log::ERROR("[grpc][ThirdPartGaryUpload] Third part request token is empty");
    return fail(kEmptyToken);
  }
  if (retry == 0) {
    log::INFOF("[grpc][ThirdPartGaryUpload] request to transfer: {},body: {}", *address,
               LazyText{[&] { return RequestText(request); }});
  }
  auto response = CallUpdate(*channel, request);
  if (!response) {
    log::ERRORF("[grpc][ThirdPartGaryUpload] sender to transfer: {} failed: {}", *address, response.error());
    return fail(response.error().text());
  }
  define::ThirdPartGraySuccessNum += total;
  define::ThirdPartGrayCurrentLatency = response->latency();
  define::RaiseMax(define::ThirdPartGrayMaxLatency, response->latency());
  log::INFOF("[grpc][ThirdPartGaryUpload] response from transfer: {},body: {}", *address,
             LazyText{[&] { return ResponseJson(*response); }});

  const int64_t invalid = response->invalid();
  if (invalid < 1) {
    result["Valid"] = total;
    return reply;
  }
  define::ThirdPartGrayInvalidPoints = invalid;
  result["Invalid"] = invalid;
  result["Message"] = InvalidText(response->total(), invalid);
  if (invalid == total) {
    reply.status = Fail(InvalidText(response->total(), invalid));
    return reply;
  }
  result["Valid"] = total - invalid;
  return reply;
}

}  // namespace agent::grpc
