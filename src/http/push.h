// The push routes: other programs hand metric values to the agent, which sends
// them at once to the transfer servers (no queue, no spool: a value that
// cannot be delivered is refused to its sender).
//
//   POST "/api/update": a JSON array of values in the agent's own form, sent
//                       with the agent's token; the reply is a text.
//   POST "/api/upload": a whole transfer request of another program with its
//                       own token, checked value by value; the reply is a
//                       JSON result with a return code.
//
// The decoding and the value rules are pure functions, shared with the
// bare-metal relay and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_decode.h"
#include "define/counters.h"
#include "define/metric_value.h"
#include "grpc/transfer.h"
#include "http/message.h"
#include "quorvex3/transfer.pb.h"

namespace agent::http {

// "RetCode" values of the push and bare-metal routes. The codes 110104 to
// 110109 come from the transfer client (grpc/thirdpart.h).
inline constexpr int kRetOk = 0;
inline constexpr int kRetErrorData = 110101;
inline constexpr int kRetInvalidFormat = 110102;
inline constexpr int kRetNoMetricOrEndpoint = 110103;
inline constexpr int kRetBadEndpoint = 110110;
inline constexpr int kRetBadMetric = 110111;
inline constexpr int kRetBadTimestamp = 110112;
inline constexpr int kRetBadTags = 110113;
inline constexpr int kRetHeartbeatFailed = 110114;

// Bodies nested deeper than this are refused before they are decoded; the
// records themselves need three levels.
inline constexpr int kMaxBodyNesting = 32;

// A decoded "/api/update" body: all values of one form.
struct UpdateValues {
  bool textForm = false;
  MetricBatch numeric;
  grpc::StringBatch text;
};

// Why an "/api/update" body is refused.
enum class UpdateRefusal {
  kNotUnique,  // a text "Value" beside numeric ones
  kWrongType,  // anything else that does not decode
  kNoMetricOrEndpoint,
};

// The 400 reply text of a refusal.
std::string_view UpdateRefusalText(UpdateRefusal refusal);

// Decodes an "/api/update" body (text after the array is not examined) and
// checks that every value has a metric and an endpoint. The text form is
// tried only when the numeric form's first error is a text in a "Value".
std::expected<UpdateValues, UpdateRefusal> DecodeUpdate(std::string_view body);

// Decodes an "/api/upload" (or bare-metal "/upload") body: exactly one JSON
// transfer request. The error's text is the one that is logged.
std::expected<quorvex3::TransferRequest, common::JsonError> DecodeUpload(std::string_view body);

// The first value that breaks a rule: its position, "RetCode" and "Message".
struct RuleBreak {
  int index = 0;
  int retCode = 0;
  std::string_view message;
};

// The rules of "/api/upload", tested in order for each value in turn: metric
// and endpoint present, endpoint without line feed or "|", metric name shape,
// positive time stamp, tags of the a=b form.
std::optional<RuleBreak> CheckUploadValues(const MetricBatch& values);

// The bare-metal subset: metric and endpoint present, endpoint characters,
// positive time stamp.
std::optional<RuleBreak> CheckMiniHostValues(const MetricBatch& values);

// The single rules, for the checks above and their tests.
bool ValidMetricName(std::string_view metric);
bool ValidTags(std::string_view tags);
bool ValidEndpoint(std::string_view endpoint);

// A refusal before the handler runs (a body over the limit), in the reply
// shape of "/api/upload" and the bare-metal routes: {"Message", "RetCode"}
// with the invalid-format code.
void RefuseWithRetCode(Response& res, int status, std::string_view message);

// Handlers of POST "/api/update" and POST "/api/upload".
void HandleUpdate(const Request& req, Response& res);
void HandleUpload(const Request& req, Response& res);

}  // namespace agent::http
