/*
 * Sends a batch of points pushed by another program to the main or the gray transfer servers and
 * turns the outcome into a status and a JSON result map. Both public functions run the same
 * Upload; an UploadPath constant supplies the address lookup, log texts, map keys and counters in
 * which they differ. Upload goes from address to dial, completed request, token check, call and
 * reading of the answer, and the first failing step ends it. The request is changed in place, so
 * the caller sees the filled fields afterwards.
 */
#include "grpc/thirdpart.h"

#include <utility>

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

// What tells the two upload paths apart: where they send, their log texts,
// their counters, and the shape of the result map they answer with.
struct UploadPath {
  std::string_view tag;  // the log lines' "[grpc][...]"
  std::optional<std::string> (*address)(std::string_view failureLine);
  std::string_view addressFailureLine;
  const char* noAddressError;   // the error without an address (the map's message is kNoAddress)
  const char* sessionKey;       // "SessionId" or "SessionID"
  const char* zeroKey;          // the count that the map holds from the start, as 0
  bool returnCodes;             // a RetCode for each failure, and a message for an empty request
  bool requestTotalAllInvalid;  // the message of an all-rejected request names its own total, not the response's
  // These are references to global counters, so Upload can change the counters although the path
  // constants themselves are const.
  define::Counter& successNum;
  define::Counter& currentLatency;
  define::Counter& maxLatency;
  define::Counter& invalidPoints;
};

const UploadPath kMainUpload{
    .tag = "[grpc][ThirdPartUpdate]",
    .address = MainAddress,
    .addressFailureLine = "[grpc][ThirdPartUpdate] get transfer addr from zk failed:",
    .noAddressError = kNoAddress,
    .sessionKey = "SessionId",
    .zeroKey = "Valid",
    .returnCodes = true,
    .requestTotalAllInvalid = true,
    .successNum = define::ThirdPartSuccessNum,
    .currentLatency = define::ThirdPartCurrentLatency,
    .maxLatency = define::ThirdPartMaxLatency,
    .invalidPoints = define::ThirdPartInvalidPoints,
};

const UploadPath kGrayUpload{
    .tag = "[grpc][ThirdPartGaryUpload]",
    .address = GrayAddress,
    .addressFailureLine = "[grpc][ThirdPartGaryUpload] get transfer addr from zk failed",
    .noAddressError = kNoGrayAddress,
    .sessionKey = "SessionID",
    .zeroKey = "Invalid",
    .returnCodes = false,
    .requestTotalAllInvalid = false,
    .successNum = define::ThirdPartGraySuccessNum,
    .currentLatency = define::ThirdPartGrayCurrentLatency,
    .maxLatency = define::ThirdPartGrayMaxLatency,
    .invalidPoints = define::ThirdPartGrayInvalidPoints,
};

UploadReply Upload(const UploadPath& path, quorvex3::TransferRequest& request, int retry) {
  const int64_t total = request.metricvalues_size();
  UploadReply reply;
  auto& result = reply.result;
  result["Total"] = total;
  result[path.zeroKey] = 0;
  // Read before CompleteRequest runs, so an id that came in empty is shown empty here even though
  // the server receives a new one.
  result[path.sessionKey] = request.sessionid();
  // Writes the failure into the map and the status, then returns a copy of the reply. Keys set
  // earlier, such as Total, stay in the map.
  auto fail = [&](int code, const std::string& message, Error error) {
    result["Message"] = message;
    if (path.returnCodes) result["RetCode"] = code;
    reply.status = std::unexpected(std::move(error));
    return reply;
  };

  // An empty request counts as a success and needs no address, connection or token. The gray map
  // then holds just Total 0, Invalid 0 and the session id.
  if (total == 0) {
    if (path.returnCodes) {
      result["Message"] = "empty point";
      result["RetCode"] = kRetEmptyPoint;
    }
    return reply;
  }
  auto address = path.address(path.addressFailureLine);
  if (!address) return fail(kRetNoAddress, kNoAddress, Error(path.noAddressError));
  auto channel = Dial(*address, ProxyUse::kFromEnvironment);
  if (!channel) {
    log::ERRORF("{} connection to transfer {} failed: {}", path.tag, *address, channel.error());
    return fail(kRetDialFailed, channel.error().text(), channel.error());
  }
  CompleteRequest(request);
  // Must be checked here because CompleteRequest fills no token: the pushing program has to bring
  // its own, and the agent's token is not a fallback.
  if (request.token().empty()) {
    log::ERRORF("{} Third part request token is empty", path.tag);
    return fail(kRetEmptyToken, kEmptyToken, Error(kEmptyToken));
  }
  if (retry == 0) {
    log::INFOF("{} request to transfer: {},body: {}", path.tag, *address,
               LazyText{[&] { return RequestText(request); }});
  }
  auto response = CallUpdate(**channel, request);
  if (!response) {
    log::ERRORF("{} sender to transfer: {} failed: {}", path.tag, *address, response.error());
    return fail(kRetCallFailed, response.error().text(), response.error());
  }
  // Adds the points sent once the server has answered, rejected ones included: 10 points with 3
  // rejected add 10.
  path.successNum += total;
  path.currentLatency = response->latency();
  define::RaiseMax(path.maxLatency, response->latency());
  log::INFOF("{} response from transfer: {},body: {}", path.tag, *address,
             LazyText{[&] { return ResponseJson(*response); }});

  const int64_t invalid = response->invalid();
  if (invalid < 1) {
    result["Valid"] = total;
    return reply;
  }
  path.invalidPoints = invalid;
  result["Invalid"] = invalid;
  // Only a fully rejected request is an error. With 5 of 5 points rejected, Valid in the main map
  // stays at its initial 0.
  if (invalid == total) {
    const std::string message = InvalidText(path.requestTotalAllInvalid ? total : response->total(), invalid);
    return fail(kRetAllInvalid, message, Error(message));
  }
  // A partly rejected request keeps a status without error: 10 points with 3 rejected give Valid 7
  // and Invalid 3, and the message is what tells the caller about the loss.
  result["Valid"] = total - invalid;
  result["Message"] = InvalidText(response->total(), invalid);
  return reply;
}

}  // namespace

UploadReply ThirdPartUpload(quorvex3::TransferRequest& request, int retry) {
  return Upload(kMainUpload, request, retry);
}

UploadReply ThirdPartGaryUpload(quorvex3::TransferRequest& request, int retry) {
  return Upload(kGrayUpload, request, retry);
}

}  // namespace agent::grpc
