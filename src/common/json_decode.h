// The one JSON decoder of the agent: the configuration file, HTTP bodies and
// plugin output all go through it.
//
// A record is described once by a `Fields` function in its own namespace,
// found by argument-dependent lookup:
//
//   template <class V> void Fields(V& v, HttpConfig& c) {
//     v("enabled", c.enabled);
//     v("listen_port", c.listen_port);
//   }
//
// The same description decodes the record (DecodeJson) and writes it back out
// (EncodeJson). Field kinds: std::string, bool, int32_t, int64_t, uint32_t,
// double, records, and std::vector of any of these.
//
// Decoding rules: keys match field names without regard to ASCII letter case;
// unknown keys are ignored; a missing key or a null leaves the field at its
// zero value; a value of the wrong kind (a text for a number, a fraction or an
// out-of-range number for an integer, an object for a list, ...) is a type
// error. Decoding goes on after a type error, and the error reported is the
// first in document order; a syntax error outranks every type error.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent::common {

// Documents keep their keys in the order of the text.
using Json = nlohmann::ordered_json;

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object".
std::string_view JsonKindName(JsonKind kind);

struct JsonError {
  enum class Kind { kSyntax, kType };
  Kind kind = Kind::kSyntax;
  // Where a type error was met, with the field names of the records:
  // "http.listen_port", "[1].Value", "collector.ifaceprefix[0]"; "" for the
  // top-level value and for syntax errors.
  std::string path;
  // The field's own name ("listen_port", "Value") when the value at fault
  // belongs to a field; "" for a list element, the top-level value and syntax
  // errors.
  std::string field;
  // The kind of JSON value met (type errors).
  JsonKind found = JsonKind::kNull;
  // The whole message, e.g.
  // "json: cannot unmarshal string into http.listen_port of type int64".
  std::string text;
};

enum class JsonInput {
  kWholeText,   // the whole text is one JSON value; anything after it is a syntax error
  kFirstValue,  // the first JSON value is decoded and whatever follows it is ignored
};

namespace json_detail {

// A step of the path from the top-level value to the value being decoded.
// Steps live on the decoder's stack; the path text is only built for an error.
struct PathStep {
  const PathStep* parent = nullptr;
  std::string_view key;  // empty for a list element
  size_t index = 0;
};

std::expected<Json, JsonError> Parse(std::string_view text, JsonInput input);
bool EqualFold(std::string_view a, std::string_view b);
// The number as a whole number within [min, max]; nullopt for fractions and
// numbers outside the range.
std::optional<int64_t> WholeNumber(const Json& value, int64_t min, int64_t max);

// Matches nothing; used to ask whether a type has a Fields description.
struct FieldProbe {
  template <class F>
  void operator()(std::string_view, F&) {}
};

template <class T>
concept Record = requires(FieldProbe& probe, T& record) { Fields(probe, record); };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::same_as<T, std::string>) return "string";
  else if constexpr (std::same_as<T, bool>) return "bool";
  else if constexpr (std::same_as<T, int32_t>) return "int32";
  else if constexpr (std::same_as<T, int64_t>) return "int64";
  else if constexpr (std::same_as<T, uint32_t>) return "uint32";
  else if constexpr (std::same_as<T, double>) return "double";
  else if constexpr (IsVector<T>::value) return "array";
  else if constexpr (Record<T>) return "object";
  else static_assert(sizeof(T) == 0, "field kind not supported by the JSON decoder");
}

class Decoder {
 public:
  const std::optional<JsonError>& error() const { return first_; }

  // A null leaves `out` as it is.
  template <class T>
  void Field(const Json& value, T& out, const PathStep* at) {
    if (!value.is_null()) Value(value, out, at);
  }

 private:
  template <class T>
  void Value(const Json& value, T& out, const PathStep* at) {
    if constexpr (std::same_as<T, std::string>) {
      if (!value.is_string()) return Mismatch(value, TypeName<T>(), at);
      out = value.get_ref<const std::string&>();
    } else if constexpr (std::same_as<T, bool>) {
      if (!value.is_boolean()) return Mismatch(value, TypeName<T>(), at);
      out = value.get<bool>();
    } else if constexpr (std::same_as<T, double>) {
      if (!value.is_number()) return Mismatch(value, TypeName<T>(), at);
      out = value.get<double>();  // the parser admits finite numbers only
    } else if constexpr (std::integral<T>) {
      static_assert(std::numeric_limits<T>::max() <= std::numeric_limits<int64_t>::max());
      if (!value.is_number()) return Mismatch(value, TypeName<T>(), at);
      auto whole = WholeNumber(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!whole) return Mismatch(value, TypeName<T>(), at);
      out = static_cast<T>(*whole);
    } else if constexpr (IsVector<T>::value) {
      if (!value.is_array()) return Mismatch(value, TypeName<T>(), at);
      out.clear();
      out.reserve(value.size());
      for (const Json& element : value) {
        PathStep step{at, {}, out.size()};
        typename T::value_type item{};  // a null element stays zero
        Field(element, item, &step);
        out.push_back(std::move(item));
      }
    } else {
      static_assert(Record<T>, "field kind not supported by the JSON decoder");
      if (!value.is_object()) return Mismatch(value, TypeName<T>(), at);
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        Binder binder{*this, key, member, at};
        Fields(binder, out);
      }
    }
  }

  // Decodes one member of an object into the first field whose name matches its key.
  struct Binder {
    Decoder& decoder;
    std::string_view key;
    const Json& member;
    const PathStep* parent;
    bool matched = false;

    template <class F>
    void operator()(std::string_view name, F& field) {
      if (matched || !EqualFold(name, key)) return;
      matched = true;
      PathStep step{parent, name, 0};
      decoder.Field(member, field, &step);
    }
  };

  // Keeps the first type error; the others are met later in the document.
  void Mismatch(const Json& value, std::string_view expected, const PathStep* at);

  std::optional<JsonError> first_;
};

// Reads a record's fields into a JSON object, in record order.
struct Writer {
  Json& object;
  template <class F>
  void operator()(std::string_view name, const F& field);
};

}  // namespace json_detail

// Decodes `text` into a new T.
template <class T>
std::expected<T, JsonError> DecodeJson(std::string_view text, JsonInput input = JsonInput::kWholeText) {
  auto document = json_detail::Parse(text, input);
  if (!document) return std::unexpected(std::move(document.error()));
  T out{};
  json_detail::Decoder decoder;
  decoder.Field(*document, out, nullptr);
  if (const std::optional<JsonError>& error = decoder.error()) return std::unexpected(*error);
  return out;
}

// Lists of records that other programs hand the agent (pushed bodies, plugin
// output) refuse a null element, which the decoder would take for an empty
// record: the type error of the first null element of `list`, whose path in
// the document is `path`. None when `list` is no array or holds no null.
std::optional<JsonError> NullElement(const Json& list, std::string_view path);

// The JSON form of a value: records as objects with their field names in
// record order, vectors as arrays.
template <class T>
Json EncodeJson(const T& value) {
  if constexpr (json_detail::Record<T>) {
    Json object = Json::object();
    json_detail::Writer writer{object};
    // Fields takes a mutable record so that one description serves decoding
    // too; the writer only reads.
    Fields(writer, const_cast<T&>(value));
    return object;
  } else if constexpr (json_detail::IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& element : value) array.push_back(EncodeJson(element));
    return array;
  } else {
    return Json(value);
  }
}

template <class F>
void json_detail::Writer::operator()(std::string_view name, const F& field) {
  object[std::string(name)] = EncodeJson(field);
}

}  // namespace agent::common
