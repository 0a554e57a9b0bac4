// The JSON arrays of metric values that plugins print and that the push
// routes receive, in their numeric and text forms (define/value_json.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_decode.h"
#include "define/metric_value.h"
#include "define/value_json.h"
#include "grpc/transfer.h"

namespace agent::plugins {

using define::NumericValue;
using define::TextValue;

// A decoded array. After a type error the elements are still all there (the
// faulty fields left at zero, a null element an empty value), as many as the
// array held; after a syntax
// error, or when the text is not an array, there are none.
template <class Batch>
struct DecodedValues {
  Batch values;
  std::optional<common::JsonError> error;
};

namespace decode_detail {

template <class Record>
std::pair<std::vector<Record>, std::optional<common::JsonError>> DecodeArray(std::string_view text,
                                                                             common::JsonInput input) {
  auto document = common::json_detail::Parse(text, input);
  if (!document) return {{}, std::move(document.error())};
  std::vector<Record> records;
  common::json_detail::Decoder decoder;
  decoder.Field(*document, records, nullptr);
  // A null element is refused as the push routes refuse it, ahead of any other type error.
  if (auto null = common::NullElement(*document, "")) return {std::move(records), std::move(null)};
  return {std::move(records), decoder.error()};
}

}  // namespace decode_detail

inline DecodedValues<MetricBatch> DecodeMetricValues(std::string_view text, common::JsonInput input) {
  auto [records, error] = decode_detail::DecodeArray<NumericValue>(text, input);
  DecodedValues<MetricBatch> out{{}, std::move(error)};
  define::MoveInto(records, out.values);
  return out;
}

inline DecodedValues<grpc::StringBatch> DecodeStringValues(std::string_view text, common::JsonInput input) {
  auto [records, error] = decode_detail::DecodeArray<TextValue>(text, input);
  DecodedValues<grpc::StringBatch> out{{}, std::move(error)};
  define::MoveInto(records, out.values);
  return out;
}

}  // namespace agent::plugins
