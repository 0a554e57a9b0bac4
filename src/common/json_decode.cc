#include "common/json_decode.h"

#include <vector>

#include <fmt/format.h>

namespace agent::common {

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "null";
}

std::optional<JsonError> NullElement(const Json& list, std::string_view path) {
  if (!list.is_array()) return std::nullopt;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_null()) continue;
    JsonError error;
    error.kind = JsonError::Kind::kType;
    error.found = JsonKind::kNull;
    error.path = fmt::format("{}[{}]", path, i);
    error.text = fmt::format("json: cannot unmarshal null into {} of type object", error.path);
    return error;
  }
  return std::nullopt;
}

namespace json_detail {
namespace {

// A syntax error message can quote a whole token of the input; keep it short.
constexpr size_t kMaxSyntaxReason = 200;

JsonKind KindOf(const Json& value) {
  if (value.is_boolean()) return JsonKind::kBool;
  if (value.is_number()) return JsonKind::kNumber;
  if (value.is_string()) return JsonKind::kString;
  if (value.is_array()) return JsonKind::kArray;
  if (value.is_object()) return JsonKind::kObject;
  return JsonKind::kNull;
}

JsonError SyntaxError(std::string_view reason) {
  // The library's messages start with "[json.exception.parse_error.101] ".
  if (reason.starts_with("[json.exception.")) {
    auto end = reason.find("] ");
    if (end != std::string_view::npos) reason.remove_prefix(end + 2);
  }
  JsonError error;
  error.kind = JsonError::Kind::kSyntax;
  error.text = "json: ";
  if (reason.size() > kMaxSyntaxReason) {
    error.text += reason.substr(0, kMaxSyntaxReason);
    error.text += "...";
  } else {
    error.text += reason;
  }
  return error;
}

// "collector.filesys.mountPoint.whitelist[2]", "[1].Value".
std::string PathText(const PathStep* at) {
  std::vector<const PathStep*> steps;
  for (; at != nullptr; at = at->parent) steps.push_back(at);
  std::string text;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const PathStep& step = **it;
    if (step.key.empty()) {
      text += fmt::format("[{}]", step.index);
    } else {
      if (!text.empty()) text += '.';
      text += step.key;
    }
  }
  return text;
}

}  // namespace

std::expected<Json, JsonError> Parse(std::string_view text, JsonInput input) {
  Json document;
  try {
    // The library's parser and its document teardown are iterative, so deep
    // nesting costs memory but never the stack.
    nlohmann::detail::json_sax_dom_parser<Json> builder(document);
    bool strict = input == JsonInput::kWholeText;
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, strict)) {
      return std::unexpected(SyntaxError("invalid JSON"));
    }
    // The library's lexer takes a NUL byte for the end of the input, so text
    // after one would pass unseen; no NUL is valid anywhere in JSON.
    if (auto nul = text.find('\0'); strict && nul != std::string_view::npos) {
      return std::unexpected(SyntaxError(fmt::format("unexpected NUL byte at offset {}", nul)));
    }
  } catch (const Json::exception& e) {
    return std::unexpected(SyntaxError(e.what()));
  }
  return document;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

std::optional<int64_t> WholeNumber(const Json& value, int64_t min, int64_t max) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<int64_t>();
    if (n < min || n > max) return std::nullopt;
    return n;
  }
  // A number written with a fraction or an exponent is not a whole number,
  // even "1.0"; so is one too large for 64 bits.
  return std::nullopt;
}

void Decoder::Mismatch(const Json& value, std::string_view expected, const PathStep* at) {
  if (first_) return;
  JsonError error;
  error.kind = JsonError::Kind::kType;
  error.path = PathText(at);
  if (at != nullptr) error.field = std::string(at->key);
  error.found = KindOf(value);
  std::string found(JsonKindName(error.found));
  if (value.is_number()) found += " " + value.dump();
  error.text = fmt::format("json: cannot unmarshal {} into {} of type {}", found,
                           error.path.empty() ? "top-level value" : error.path, expected);
  first_ = std::move(error);
}

}  // namespace json_detail
}  // namespace agent::common
