// The JSON arrays of metric values that plugins print and that the push
// routes receive, in their two forms: numeric ("Value" a number, with
// "MetricType" and "Frequency") and text ("Value" a text).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_decode.h"
#include "define/metric_value.h"
#include "grpc/transfer.h"

namespace agent::plugins {

struct NumericValue {
  std::string Metric;
  std::string Endpoint;
  std::string Tags;
  double Value = 0;
  int64_t Timestamp = 0;
  std::string MetricType;
  int64_t Frequency = 0;
};

struct TextValue {
  std::string Metric;
  std::string Endpoint;
  std::string Tags;
  std::string Value;
  int64_t Timestamp = 0;
};

template <class V>
void Fields(V& v, NumericValue& r) {
  v("Metric", r.Metric);
  v("Endpoint", r.Endpoint);
  v("Tags", r.Tags);
  v("Value", r.Value);
  v("Timestamp", r.Timestamp);
  v("MetricType", r.MetricType);
  v("Frequency", r.Frequency);
}

template <class V>
void Fields(V& v, TextValue& r) {
  v("Metric", r.Metric);
  v("Endpoint", r.Endpoint);
  v("Tags", r.Tags);
  v("Value", r.Value);
  v("Timestamp", r.Timestamp);
}

// A decoded array. After a type error the elements are still all there (the
// faulty fields left at zero), as many as the array held; after a syntax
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
  return {std::move(records), decoder.error()};
}

}  // namespace decode_detail

inline DecodedValues<MetricBatch> DecodeMetricValues(std::string_view text, common::JsonInput input) {
  auto [records, error] = decode_detail::DecodeArray<NumericValue>(text, input);
  DecodedValues<MetricBatch> out{{}, std::move(error)};
  out.values.Reserve(static_cast<int>(records.size()));
  for (NumericValue& r : records) {
    MetricValue* value = out.values.Add();
    value->set_metric(std::move(r.Metric));
    value->set_endpoint(std::move(r.Endpoint));
    value->set_tags(std::move(r.Tags));
    value->set_value(r.Value);
    value->set_timestamp(r.Timestamp);
    value->set_metrictype(std::move(r.MetricType));
    value->set_frequency(r.Frequency);
  }
  return out;
}

inline DecodedValues<grpc::StringBatch> DecodeStringValues(std::string_view text, common::JsonInput input) {
  auto [records, error] = decode_detail::DecodeArray<TextValue>(text, input);
  DecodedValues<grpc::StringBatch> out{{}, std::move(error)};
  out.values.Reserve(static_cast<int>(records.size()));
  for (TextValue& r : records) {
    auto* value = out.values.Add();
    value->set_metric(std::move(r.Metric));
    value->set_endpoint(std::move(r.Endpoint));
    value->set_tags(std::move(r.Tags));
    value->set_value(std::move(r.Value));
    value->set_timestamp(r.Timestamp);
  }
  return out;
}

}  // namespace agent::plugins
