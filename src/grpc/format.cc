/*
 * Builds the log texts of messages and the error of a failed call. JsonForm walks any message by
 * reflection, with MessageJson and FieldValue calling each other for nested messages, while the
 * digest functions pick named fields by hand and write them even when they are zero. TextForm
 * prints protobuf text, and RequestText wraps it to keep the token out. The JSON objects keep
 * insertion order, so keys appear in the order the code sets them, and Dump turns them into text.
 */
#include "grpc/format.h"

#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

namespace agent::grpc {
namespace {

using Json = nlohmann::ordered_json;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Bytes that are not UTF-8 (a pushed text may hold any) are shown as U+FFFD
// instead of failing the line.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json FieldValue(const Message& message, const FieldDescriptor* field, int index);

Json MessageJson(const Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns the fields in field-number order, which the ordered JSON object keeps.
  reflection->ListFields(message, &fields);  // only the fields holding a non-zero value
  Json json = Json::object();
  for (const auto* field : fields) {
    // ListFields leaves out an empty repeated field, so no empty array is written here. A map
    // field counts as repeated and comes out as an array of entry objects.
    if (field->is_repeated()) {
      Json list = Json::array();
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) list.push_back(FieldValue(message, field, i));
      json[field->name()] = std::move(list);
    } else {
      json[field->name()] = FieldValue(message, field, -1);
    }
  }
  return json;
}

// One value of a field; `index` -1 for a singular field.
Json FieldValue(const Message& message, const FieldDescriptor* field, int index) {
  const auto* r = message.GetReflection();
  // Reflection has separate accessors for repeated and singular fields, and using the wrong kind
  // is a fatal error, so index picks between them.
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field);
    // Enums are written as their numbers, which also works for a value the schema does not name.
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field);
    // Bytes fields arrive here too, which is one reason Dump has to cope with text that is not
    // UTF-8.
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return MessageJson(rep ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field));
  }
  return nullptr;
}

template <typename Response>
std::string TransferResponseJson(const Response& response) {
  // The two response types share these accessors but no base class that declares them, hence the
  // template.
  Json json;
  json["Total"] = response.total();
  json["Invalid"] = response.invalid();
  json["Latency"] = response.latency();
  json["Message"] = response.message();
  json["SessionId"] = response.sessionid();
  return Dump(json);
}

// The names that Go's gRPC gives the codes, indexed by code.
constexpr const char* kCodeNames[] = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

}  // namespace

std::string TextForm(const Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(message, &text);
  // An empty message prints as empty text, so the emptiness check must come before back().
  if (!text.empty() && text.back() == ' ') text.pop_back();  // single-line mode ends with a blank
  return text;
}

std::string RequestText(quorvex3::TransferRequest& request) {
  // Moving the token out and back avoids copying the whole request. The request lacks its token
  // while it is printed, so no other thread may use it meanwhile.
  std::string token = std::move(*request.mutable_token());
  request.clear_token();
  std::string text = TextForm(request);
  request.set_token(std::move(token));
  return text;
}

std::string JsonForm(const Message& message) { return Dump(MessageJson(message)); }

std::string ResponseJson(const quorvex3::TransferResponse& response) { return TransferResponseJson(response); }

std::string ResponseJson(const quorvex3::TransferStringResponse& response) { return TransferResponseJson(response); }

std::string StringRequestDigest(const quorvex3::TransferStringRequest& request) {
  // Starts as an array so that a request without values shows [] and not null.
  Json values = Json::array();
  for (const auto& value : request.metricvalues()) {
    Json one;
    one["metric"] = value.metric();
    one["endpoint"] = value.endpoint();
    one["tags"] = value.tags();
    one["value"] = value.value();
    one["timestamp"] = value.timestamp();
    values.push_back(std::move(one));
  }
  Json json;
  json["sessionid"] = request.sessionid();
  json["ip"] = request.ip();
  json["metricvalues"] = std::move(values);
  return Dump(json);
}

std::string AliveResponseJson(const quorvex3::HeartbeatAliveResponse& response) {
  Json json;
  json["Ip"] = response.ip();
  json["Count"] = response.count();
  json["TimeStamp"] = response.timestamp();
  return Dump(json);
}

std::string KernelLogDigest(const quorvex3::KernelLogConfResponse& response) {
  Json items = Json::array();
  for (const auto& conf : response.klogconfs()) {
    Json item;
    item["Id"] = conf.id();
    item["Name"] = conf.name();
    item["Content"] = conf.content();
    item["ShortName"] = conf.shortname();
    items.push_back(std::move(item));
  }
  Json json;
  json["Items"] = std::move(items);
  json["SessionId"] = response.sessionid();
  return Dump(json);
}

std::string StatusText(const Status& status) {
  // The code indexes kCodeNames directly and so must be 0 to 16; code 4 gives DeadlineExceeded.
  return "rpc error: code = " + std::string(kCodeNames[static_cast<int>(status.code)]) + " desc = " + status.message;
}

// The numeric code travels beside the text, so callers need not parse it.
Error StatusError(const Status& status) { return Error(StatusText(status), static_cast<int>(status.code)); }

}  // namespace agent::grpc
