// The client of the transfer servers for the agent's own values.
//
// The value lists are lent to the request for the time of the call (swapped
// in and back out): they are never copied, and the caller's list is the same
// afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "common/error.h"
#include "define/metric_value.h"
#include "grpc/channel.h"
#include "quorvex3/transfer.pb.h"

namespace agent::grpc {

using StringBatch = google::protobuf::RepeatedPtrField<quorvex3::TransferStringRequest_MetricValue>;

// Main transfer servers over a pooled connection. `retry` is the attempt
// number (0 for a first attempt); only a first attempt logs its body. An empty
// list succeeds without sending anything.
Result<> Update(MetricBatch& values, int retry);

// The gray transfer servers over a connection dialled for this call.
Result<> UpdateGary(MetricBatch& values);

// Values with text values to the main transfer servers, over a connection
// dialled for this call.
Result<> StringUpdate(StringBatch& values);

// A new random (version 4) UUID in canonical lower-case text.
std::string NewSessionId();

// The token of the agent's own requests: transfer.token of the configuration
// when not empty, else the value fixed at build time.
std::string AgentToken();

// Shared by the transfer operations.

// The main address: transfer.addr, else a random instance of transferns;
// nullopt when there is none, after logging `failureLine` at error level.
std::optional<std::string> MainAddress(std::string_view failureLine);
// A random instance of transfergray, as above.
std::optional<std::string> GrayAddress(std::string_view failureLine);

// One Update call with a deadline of transfer.timeout seconds from now; a
// failed call's error is its status text and code (StatusError).
Result<quorvex3::TransferResponse> CallUpdate(Channel& channel, const quorvex3::TransferRequest& request);

}  // namespace agent::grpc
