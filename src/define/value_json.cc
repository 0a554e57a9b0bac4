#include "define/value_json.h"

#include <array>
#include <limits>

#include "common/json_decode.h"

namespace agent::define {
namespace {

// The members of a numeric value, in the order of its Fields description.
enum Member { kMetric, kEndpoint, kTags, kValue, kTimestamp, kMetricType, kFrequency, kMembers, kUnknown = kMembers };

constexpr std::array<std::string_view, kMembers> kMemberNames = {"Metric",    "Endpoint",   "Tags",     "Value",
                                                                 "Timestamp", "MetricType", "Frequency"};

// nlohmann's SAX events for one array of flat objects. Every handler answers
// whether reading may go on; false ends the parse and the reader gives up.
class NumericValuesReader {
 public:
  using Json = common::Json;

  explicit NumericValuesReader(MetricBatch& out) : out_(out) {}

  bool start_array(size_t) { return depth_++ == 0; }
  bool end_array() { return --depth_ == 0; }
  bool start_object(size_t) {
    if (depth_++ != 1) return false;
    value_ = out_.Add();
    seen_ = 0;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool key(std::string& name) {
    member_ = kUnknown;
    for (int i = 0; i < kMembers && member_ == kUnknown; ++i) {
      if (common::json_detail::EqualFold(kMemberNames[i], name)) member_ = static_cast<Member>(i);
    }
    if (member_ == kUnknown) return true;
    const unsigned bit = 1u << member_;
    if ((seen_ & bit) != 0) return false;  // which one wins is the general decoder's to say
    seen_ |= bit;
    return true;
  }

  bool null() { return inMember(); }  // a null member leaves its field at zero
  bool boolean(bool) { return inMember() && member_ == kUnknown; }
  bool string(std::string& text) {
    if (!inMember()) return false;
    switch (member_) {
      case kMetric: value_->set_metric(std::move(text)); return true;
      case kEndpoint: value_->set_endpoint(std::move(text)); return true;
      case kTags: value_->set_tags(std::move(text)); return true;
      case kMetricType: value_->set_metrictype(std::move(text)); return true;
      case kUnknown: return true;
      default: return false;  // a text value is the text form
    }
  }
  bool number_integer(Json::number_integer_t number) { return whole(number); }
  bool number_unsigned(Json::number_unsigned_t number) {
    if (number > static_cast<Json::number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return inMember() && (member_ == kUnknown || member_ == kValue) && fraction(static_cast<double>(number));
    }
    return whole(static_cast<int64_t>(number));
  }
  bool number_float(Json::number_float_t number, const std::string&) { return inMember() && fraction(number); }
  bool binary(Json::binary_t&) { return false; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool inMember() const { return depth_ == 2; }

  bool whole(int64_t number) {
    if (!inMember()) return false;
    switch (member_) {
      case kValue: value_->set_value(static_cast<double>(number)); return true;
      case kTimestamp: value_->set_timestamp(number); return true;
      case kFrequency: value_->set_frequency(number); return true;
      case kUnknown: return true;
      default: return false;
    }
  }
  // A number with a fraction or an exponent fits only the value itself.
  bool fraction(double number) {
    if (member_ == kValue) value_->set_value(number);
    return member_ == kValue || member_ == kUnknown;
  }

  MetricBatch& out_;
  MetricValue* value_ = nullptr;
  int depth_ = 0;
  unsigned seen_ = 0;
  Member member_ = kUnknown;
};

}  // namespace

bool ReadNumericValues(std::string_view text, MetricBatch& out) {
  MetricBatch values;
  NumericValuesReader reader(values);
  try {
    if (!common::Json::sax_parse(text.begin(), text.end(), &reader, common::Json::input_format_t::json, false)) {
      return false;
    }
  } catch (const common::Json::exception&) {
    return false;
  }
  out.Swap(&values);
  return true;
}

}  // namespace agent::define
