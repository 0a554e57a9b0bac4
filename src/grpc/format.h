// Text forms of requests and responses for log lines, and the error text of a
// failed call. Tokens never appear in any of them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "common/error.h"
#include "grpc/channel.h"
#include "quorvex3/heartbeat.pb.h"
#include "quorvex3/transfer.pb.h"

namespace agent::grpc {

// The protobuf text format on one line.
std::string TextForm(const google::protobuf::Message& message);

// The text form of a transfer request without its Token (taken out for the
// printing and put back).
std::string RequestText(quorvex3::TransferRequest& request);

// JSON with the schema's field names, fields holding zero values left out,
// numbers as JSON numbers.
std::string JsonForm(const google::protobuf::Message& message);

// {"Total":..,"Invalid":..,"Latency":..,"Message":..,"SessionId":..}
std::string ResponseJson(const quorvex3::TransferResponse& response);
std::string ResponseJson(const quorvex3::TransferStringResponse& response);

// {"sessionid":..,"ip":..,"metricvalues":[{"metric","endpoint","tags","value","timestamp"}...]}
std::string StringRequestDigest(const quorvex3::TransferStringRequest& request);

// {"Ip":..,"Count":..,"TimeStamp":..}
std::string AliveResponseJson(const quorvex3::HeartbeatAliveResponse& response);

// {"Items":[{"Id","Name","Content","ShortName"}...],"SessionId":..}
std::string KernelLogDigest(const quorvex3::KernelLogConfResponse& response);

// "rpc error: code = DeadlineExceeded desc = Deadline Exceeded"
std::string StatusText(const Status& status);

// The error of a failed call for its callers: the status text above, with the
// status code kept, so that a refusal (INVALID_ARGUMENT) tells from an outage.
Error StatusError(const Status& status);

// A log argument built only when its line is written, so that a body logged
// at DEBUG costs nothing at level INFO.
struct LazyText {
  std::function<std::string()> make;
};

}  // namespace agent::grpc

template <>
struct fmt::formatter<agent::grpc::LazyText> : fmt::formatter<std::string_view> {
  auto format(const agent::grpc::LazyText& text, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(text.make(), ctx);
  }
};
