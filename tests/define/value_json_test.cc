/*
 * Compares a reader of numeric records, which may decline a text, with the general JSON decoder.
 * Each text goes to ReadNumericValues; if it answers, GeneralDecoding decodes the same text and
 * both batches must agree message by message. If it declines, the batch passed in must be left as
 * it was, so that a caller can still turn to the general decoder.
 */
#include "define/value_json.h"

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/json_decode.h"

namespace agent::define {
namespace {

// What the general decoder makes of the first value of `text`, as wire values.
std::optional<MetricBatch> GeneralDecoding(const std::string& text) {
  // kFirstValue stops after the first JSON value, so the case with "{oops" behind the list still
  // decodes.
  auto records = common::DecodeJson<std::vector<NumericValue>>(text, common::JsonInput::kFirstValue);
  if (!records) return std::nullopt;
  MetricBatch batch;
  MoveInto(*records, batch);
  return batch;
}

TEST(ReadNumericValuesTest, ReadsWhatTheGeneralDecoderReadsOrGivesUp) {
  // One record with all seven members. The cases use it twice in a list, before stray text, before
  // a null element, and bare, where the missing list makes the reader give up.
  const std::string full =
      R"({"Metric":"a.b","Endpoint":"h","Tags":"t=1","Value":2.5,"Timestamp":7,"MetricType":"GAUGE","Frequency":60})";
  struct Case {
    const char* name;
    std::string text;
    bool read;  // false: the reader gives up and leaves the decision to the general decoder
  };
  // The limits matter here: 18446744073709551615 is 2^64-1 and is accepted as a Value, while
  // 9223372036854775808 is 2^63, one more than a signed 64-bit time stamp can hold. A time stamp
  // of 1.0 is declined too, although it is a whole number.
  const Case cases[] = {
      {"every member", "[" + full + "," + full + "]", true},
      {"empty list", "[]", true},
      {"empty record", "[{}]", true},
      {"keys in any letter case", R"([{"metric":"m","ENDPOINT":"e","value":3,"timestamp":-4,"frequency":0}])", true},
      {"whole-number value, huge value", R"([{"Value":7},{"Value":18446744073709551615},{"Value":-1e300}])", true},
      {"unknown members of any kind", R"([{"Metric":"m","x":true,"y":null,"z":"s","w":1.5,"v":18446744073709551615}])",
       true},
      {"null members", R"([{"Metric":null,"Value":null,"Timestamp":null}])", true},
      {"text after the list", "[" + full + "] {oops", true},
      {"text value", R"([{"Metric":"m","Value":"7"}])", false},
      {"member twice", R"([{"Metric":"a","metric":"b"}])", false},
      {"fractional time stamp", R"([{"Timestamp":1.0}])", false},
      {"time stamp beyond 64 bits", R"([{"Timestamp":9223372036854775808}])", false},
      {"text time stamp", R"([{"Timestamp":"1"}])", false},
      {"boolean value", R"([{"Value":true}])", false},
      {"number metric", R"([{"Metric":1}])", false},
      {"null element", "[" + full + ",null]", false},
      {"number element", "[1]", false},
      {"nested list element", "[[]]", false},
      {"nested member", R"([{"x":{"y":1}}])", false},
      {"object at the top", full, false},
      {"syntax error", R"([{"Metric":"m",}])", false},
      {"cut short", R"([{"Metric":"m")", false},
      {"empty text", "", false},
  };
  for (const Case& c : cases) {
    MetricBatch read;
    // This marker shows both outcomes: it must survive when the reader gives up, and it must be
    // gone after an answer, since "[]" has to leave a batch of size 0.
    read.Add()->set_metric("kept when giving up");
    const bool answered = ReadNumericValues(c.text, read);
    EXPECT_EQ(answered, c.read) << c.name;
    if (!answered) {
      ASSERT_EQ(read.size(), 1) << c.name;
      EXPECT_EQ(read[0].metric(), "kept when giving up") << c.name;
      continue;
    }
    auto general = GeneralDecoding(c.text);
    ASSERT_TRUE(general) << c.name;
    // Equal sizes have to be certain before the loop indexes both batches with the same i.
    ASSERT_EQ(read.size(), general->size()) << c.name;
    for (int i = 0; i < read.size(); ++i) {
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(read[i], (*general)[i]))
          << c.name << " [" << i << "]: " << read[i].ShortDebugString() << " vs " << (*general)[i].ShortDebugString();
    }
  }
}

}  // namespace
}  // namespace agent::define
