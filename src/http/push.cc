/*
 * Decodes metric values pushed as JSON, checks them against the value rules and passes them to the
 * transfer client within the same request, so the sender's reply tells how the delivery went. The
 * update path picks between a numeric and a text form of the array; the upload path builds one
 * transfer request and applies the rules value by value before sending. In both, the primary send
 * comes first, and the gray one follows only when the configuration names a gray target and the
 * primary send succeeded. Decoding and rules keep no state between calls; the handlers add the
 * logging, the failure counters and the reply.
 */
#include "http/push.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "define/counters.h"
#include "define/value_json.h"
#include "grpc/thirdpart.h"
#include "http/listener.h"
#include "http/reply.h"
#include "talvern/log/log.h"

namespace agent::http {
namespace {

using common::Json;
using common::JsonError;
using common::NullElement;

// The first JSON value of `body` nests its arrays and objects deeper than
// kMaxBodyNesting. Text after that value is not looked at.
bool NestedTooDeep(std::string_view body) {
  // Number of arrays and objects open at this point. With the limit of 32, the 33rd opening
  // bracket in a row ends the scan with true.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : body) {
    // Brackets within a string are text and must not count: in {"a":"]]"} only the braces change
    // the depth.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxBodyNesting) return true;
    } else if ((c == ']' || c == '}') && --depth <= 0) {
      // The outermost bracket has closed. A stray closing bracket at the start also lands here,
      // with depth -1, and is left for the parser to report.
      return false;
    }
  }
  // A bare scalar, an empty body and one that ends with brackets still open get here; whether they
  // are valid JSON is the parser's question.
  return false;
}

// The document of a pushed body. Too deep a nesting counts as a syntax error:
// such a body is refused before any value is looked at.
std::expected<Json, JsonError> ParseBody(std::string_view body, common::JsonInput input) {
  // The scan is a flat loop, so its own stack use does not grow with the nesting; it has to run
  // before the parser sees the body.
  if (NestedTooDeep(body)) {
    JsonError error;
    error.text = fmt::format("json: nesting deeper than {} levels", kMaxBodyNesting);
    return std::unexpected(std::move(error));
  }
  return common::json_detail::Parse(body, input);
}

// The result is the decoder's error and is empty on success, so a caller's "if (auto error = ...)"
// branch is the failure path.
template <class Record>
std::optional<JsonError> DecodeDocument(const Json& document, Record& out) {
  common::json_detail::Decoder decoder;
  decoder.Field(document, out, nullptr);
  return decoder.error();
}

// The transfer request of "/api/upload".
struct PushedRequest {
  std::string SessionId;
  std::string Ip;
  std::vector<define::NumericValue> MetricValues;
  std::string Token;
};

// Ties each JSON name to its member for whichever visitor is passed in. DecodeUpload looks for
// "MetricValues" by the same name, so the two must change together.
template <class V>
void Fields(V& v, PushedRequest& r) {
  v("SessionId", r.SessionId);
  v("Ip", r.Ip);
  v("MetricValues", r.MetricValues);
  v("Token", r.Token);
}

// A template because the numeric and the text batch are different types with the same accessors.
// An empty batch passes.
template <class Batch>
bool AllHaveMetricAndEndpoint(const Batch& values) {
  for (const auto& value : values) {
    if (value.metric().empty() || value.endpoint().empty()) return false;
  }
  return true;
}

// The message is kept as a view, so it must refer to text that outlives the result; the callers
// pass string literals.
std::optional<RuleBreak> Break(int index, int retCode, std::string_view message) {
  return RuleBreak{index, retCode, message};
}

// The rules shared by both checks, in their order; `full` adds the metric
// name and tag rules of "/api/upload".
std::optional<RuleBreak> CheckValues(const MetricBatch& values, bool full) {
  // The first broken rule ends the whole check: if values 2 and 5 are both bad, only index 2 is
  // reported.
  for (int i = 0; i < values.size(); ++i) {
    const MetricValue& value = values[i];
    if (value.metric().empty() || value.endpoint().empty()) {
      return Break(i, kRetNoMetricOrEndpoint, "metric or endpoint is null");
    }
    if (!ValidEndpoint(value.endpoint())) {
      return Break(i, kRetBadEndpoint, "Endpoint contains invalid character, /n or |");
    }
    if (full && !ValidMetricName(value.metric())) return Break(i, kRetBadMetric, "metric invalid");
    if (value.timestamp() <= 0) return Break(i, kRetBadTimestamp, "timestamp invalid, less than or equal zero");
    // Tags are optional. Emptiness is tested first because ValidTags rejects an empty text.
    if (full && !value.tags().empty() && !ValidTags(value.tags())) {
      return Break(i, kRetBadTags, "tags invalid, not in a=b format");
    }
  }
  return std::nullopt;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a text; the last
// return covers a value outside the enumeration.
std::string_view UpdateRefusalText(UpdateRefusal refusal) {
  switch (refusal) {
    case UpdateRefusal::kNotUnique: return "value type is not unique,valid is float64 or string";
    case UpdateRefusal::kWrongType: return "value type is not float64 or string";
    case UpdateRefusal::kNoMetricOrEndpoint: return "metric and endpoint is null";
  }
  return "value type is not float64 or string";
}

std::expected<UpdateValues, UpdateRefusal> DecodeUpdate(std::string_view body) {
  UpdateValues out;
  // First attempt, straight from the text to the numeric batch. When it fails, the slower path
  // through a parsed document below decides between the text form and the reason for refusal.
  if (define::ReadNumericValues(body, out.numeric)) {
    if (!AllHaveMetricAndEndpoint(out.numeric)) return std::unexpected(UpdateRefusal::kNoMetricOrEndpoint);
    return out;
  }

  auto document = ParseBody(body, common::JsonInput::kFirstValue);
  // Bad syntax and an element reported by NullElement get the same refusal.
  if (!document || NullElement(*document, "")) return std::unexpected(UpdateRefusal::kWrongType);
  std::vector<define::NumericValue> numeric;
  if (auto error = DecodeDocument(*document, numeric)) {
    // Only a string found in a "Value" field leads to the text form. For
    // [{"Value":1},{"Value":"a"}] the numeric pass stops at "a", the text pass then stops at 1,
    // and the answer is kNotUnique; with strings in both, the text pass succeeds.
    const bool textValue = error->field == "Value" && error->found == common::JsonKind::kString;
    if (!textValue) return std::unexpected(UpdateRefusal::kWrongType);
    std::vector<define::TextValue> text;
    if (DecodeDocument(*document, text)) return std::unexpected(UpdateRefusal::kNotUnique);
    // Tells HandleUpdate which of the two batches to send; the numeric one is not used in this
    // case.
    out.textForm = true;
    define::MoveInto(text, out.text);
    if (!AllHaveMetricAndEndpoint(out.text)) return std::unexpected(UpdateRefusal::kNoMetricOrEndpoint);
    return out;
  }
  // Reached when the document decoder accepts a body that the direct reader above did not.
  define::MoveInto(numeric, out.numeric);
  if (!AllHaveMetricAndEndpoint(out.numeric)) return std::unexpected(UpdateRefusal::kNoMetricOrEndpoint);
  return out;
}

std::expected<quorvex3::TransferRequest, JsonError> DecodeUpload(std::string_view body) {
  auto document = ParseBody(body, common::JsonInput::kWholeText);
  if (!document) return std::unexpected(std::move(document.error()));
  PushedRequest pushed;
  if (auto error = DecodeDocument(*document, pushed)) return std::unexpected(std::move(*error));
  // Looks for null elements in the list after the decoding has passed, so a decoding error is
  // reported in preference to a null. Keys are compared without regard to case, and the loop does
  // not stop at the first match, so another spelling of the key is examined too.
  if (document->is_object()) {
    for (const auto& [key, member] : document->items()) {
      if (!common::json_detail::EqualFold(key, "MetricValues")) continue;
      if (auto error = NullElement(member, "MetricValues")) return std::unexpected(std::move(*error));
    }
  }
  quorvex3::TransferRequest request;
  request.set_sessionid(std::move(pushed.SessionId));
  request.set_ip(std::move(pushed.Ip));
  request.set_token(std::move(pushed.Token));
  define::MoveInto(pushed.MetricValues, *request.mutable_metricvalues());
  return request;
}

// At least three parts of lower-case letters and digits, joined by single dots or underscores:
// "cpu.idle.percent" passes, while "cpu.idle", "cpu..idle.x" and "Cpu.idle.percent" fail. The
// anchors make the partial match cover the whole name, and the static pattern is compiled once, at
// the first call.
bool ValidMetricName(std::string_view metric) {
  static const RE2 pattern("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return RE2::PartialMatch(metric, pattern);
}

// Only the first "=" is examined: it may be neither the first nor the last character. "a=b" has it
// at 1 of 3 and passes; "=b" and "a=" fail; "a=b,c" passes. A colon anywhere fails.
bool ValidTags(std::string_view tags) {
  if (tags.find(':') != std::string_view::npos) return false;
  const size_t equals = tags.find('=');
  return equals != std::string_view::npos && equals != 0 && equals != tags.size() - 1;
}

// An empty endpoint passes here; CheckValues rejects it earlier under a code of its own.
bool ValidEndpoint(std::string_view endpoint) { return endpoint.find_first_of("\n|") == std::string_view::npos; }

std::optional<RuleBreak> CheckUploadValues(const MetricBatch& values) { return CheckValues(values, true); }

std::optional<RuleBreak> CheckMiniHostValues(const MetricBatch& values) { return CheckValues(values, false); }

void RefuseWithRetCode(Response& res, int status, std::string_view message) {
  ReplyJson(res, {{"Message", message}, {"RetCode", kRetInvalidFormat}}, status);
}

void HandleUpdate(const Request& req, Response& res) {
  auto values = DecodeUpdate(req.body);
  if (!values) {
    const auto refusal = values.error();
    // A missing metric or endpoint is told to the sender but not logged. For the other refusals
    // RefusalToLog decides whether a line is written, and what it returns is appended to the body.
    if (refusal != UpdateRefusal::kNoMetricOrEndpoint) {
      if (auto leftOut = RefusalToLog(req)) {
        log::ERROR(refusal == UpdateRefusal::kNotUnique ? "[http][Update] value type is not unique"
                                                        : "[http][Update] value type is not int64 or string",
                   req.body + *leftOut);
      }
    }
    return ReplyText(res, UpdateRefusalText(refusal), 400);
  }
  // The text form takes its own call and returns here, so it does not reach the gray send below.
  if (values->textForm) {
    if (auto sent = grpc::StringUpdate(values->text); !sent) return ReplyText(res, sent.error().text(), 400);
    return ReplyText(res, "success");
  }
  if (auto sent = grpc::Update(values->numeric, 0); !sent) return ReplyText(res, sent.error().text(), 400);
  // A failure here is answered with 400 although the primary send has succeeded; a sender that
  // then repeats the request sends the same values to the primary again.
  if (!config::Config()->transfer.gray.empty()) {
    if (auto sent = grpc::UpdateGary(values->numeric); !sent) return ReplyText(res, sent.error().text(), 400);
  }
  ReplyText(res, "success");
}

void HandleUpload(const Request& req, Response& res) {
  nlohmann::json result = nlohmann::json::object();
  // Adds to whatever `result` holds by then: a format refusal carries just the message and code, a
  // rule refusal also "Total" and "SessionId". Each call counts one failed upload.
  auto refuse = [&](int retCode, std::string_view message) {
    result["Message"] = message;
    result["RetCode"] = retCode;
    ++define::ThirdPartFailedNum;
    ReplyJson(res, result, 400);
  };

  auto request = DecodeUpload(req.body);
  if (!request) {
    if (auto leftOut = RefusalToLog(req)) {
      log::ERRORF("[http][Upload] Invalid data Format: {}{}", request.error().text, *leftOut);
    }
    return refuse(kRetInvalidFormat, "Invalid data Format");
  }
  result["Total"] = request->metricvalues_size();
  result["SessionId"] = request->sessionid();
  // One broken value refuses the whole request; nothing has been sent at this point.
  if (auto broken = CheckUploadValues(request->metricvalues())) return refuse(broken->retCode, broken->message);

  auto sent = grpc::ThirdPartUpload(*request, 0);
  // On a failed send the reply is the client's own result, not the one built here, so `refuse` is
  // bypassed and the counter is raised by hand.
  if (!sent.status) {
    ++define::ThirdPartFailedNum;
    return ReplyJson(res, sent.result, 400);
  }
  if (!config::Config()->transfer.gray.empty()) {
    auto gray = grpc::ThirdPartGaryUpload(*request, 0);
    if (!gray.status) {
      // Gray failures have their own counter, so they do not add to the primary one.
      ++define::ThirdPartGrayFailedNum;
      return ReplyJson(res, gray.result, 400);
    }
  }
  result["Message"] = "ok";
  result["RetCode"] = kRetOk;
  ReplyJson(res, result);
}

}  // namespace agent::http
