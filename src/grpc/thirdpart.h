// Requests pushed by other programs through the local HTTP interface, sent
// at once to the transfer servers with the pushing program's own token.
#pragma once

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "quorvex3/transfer.pb.h"

namespace agent::grpc {

// The outcome of a pushed request: the error (or none) and the result map
// that the HTTP handlers reply. The map's keys are sorted ("Invalid",
// "Message", "RetCode", "SessionId", "Total", "Valid", ...).
struct UploadReply {
  Result<> status;
  nlohmann::json result = nlohmann::json::object();
};

// Return codes under "RetCode" of ThirdPartUpload.
inline constexpr int kRetEmptyPoint = 110104;
inline constexpr int kRetNoAddress = 110105;
inline constexpr int kRetDialFailed = 110106;
inline constexpr int kRetEmptyToken = 110107;
inline constexpr int kRetCallFailed = 110108;
inline constexpr int kRetAllInvalid = 110109;

// To the main transfer servers over a connection dialled for this call. An
// empty Ip or SessionId of `request` is filled in place (the agent's IP, a
// new session id); the map shows the session id as received. `retry` 0 logs
// the body.
UploadReply ThirdPartUpload(quorvex3::TransferRequest& request, int retry);

// The same request to the gray transfer servers.
UploadReply ThirdPartGaryUpload(quorvex3::TransferRequest& request, int retry);

}  // namespace agent::grpc
