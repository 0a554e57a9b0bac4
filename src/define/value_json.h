// The JSON forms of a metric value, as the spool files, plugin output and the
// push routes hold them: numeric ("Value" a number, with "MetricType" and
// "Frequency") and text ("Value" a text). Records for the JSON decoder, and
// their move into the wire values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "define/metric_value.h"
#include "quorvex3/transfer.pb.h"

namespace agent::define {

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

inline void MoveInto(NumericValue& from, MetricValue& to) {
  to.set_metric(std::move(from.Metric));
  to.set_endpoint(std::move(from.Endpoint));
  to.set_tags(std::move(from.Tags));
  to.set_value(from.Value);
  to.set_timestamp(from.Timestamp);
  to.set_metrictype(std::move(from.MetricType));
  to.set_frequency(from.Frequency);
}

inline void MoveInto(TextValue& from, quorvex3::TransferStringRequest_MetricValue& to) {
  to.set_metric(std::move(from.Metric));
  to.set_endpoint(std::move(from.Endpoint));
  to.set_tags(std::move(from.Tags));
  to.set_value(std::move(from.Value));
  to.set_timestamp(from.Timestamp);
}

// Every record of `from`, in order, appended to the batch `to`.
template <class Record, class Batch>
void MoveInto(std::vector<Record>& from, Batch& to) {
  to.Reserve(to.size() + static_cast<int>(from.size()));
  for (Record& record : from) MoveInto(record, *to.Add());
}

// Reads the usual shape of a list of numeric values, the first JSON value of
// `text`, straight into `out`: one array of flat objects whose members are all
// of the numeric form. It gives up (false, `out` left as it was) on anything
// else: a syntax error, a text or a null where a record is, a nested value, a
// member given twice, a value of the wrong kind. The general decoder then
// decides on that text, so a true answer always equals its result.
bool ReadNumericValues(std::string_view text, MetricBatch& out);

}  // namespace agent::define
