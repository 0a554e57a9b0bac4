/*
 * Fixes the contract of the JSON decoder and encoder with two sample records. Each record lists
 * its members in a Fields function, and DecodeJson and EncodeJson work from that list. Decoding is
 * lenient about key case, null elements and unknown keys, but strict about value types. Type
 * errors come back with a path, a field and the kind found, so the tests compare those parts; for
 * syntax errors they look at the kind and the text.
 */
#include "common/json_decode.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::common {
namespace {

struct Sample {
  std::string Metric;
  double Value = 0;
  int64_t Timestamp = 0;
  std::vector<std::string> Tags;
};

// The names given here are the ones used in error paths and in the encoded text, whatever case the
// input key had: "value" is reported as Value.
template <class V>
void Fields(V& v, Sample& s) {
  v("Metric", s.Metric);
  v("Value", s.Value);
  v("Timestamp", s.Timestamp);
  v("Tags", s.Tags);
}

struct Kinds {
  bool flag = false;
  int32_t small = 0;
  uint32_t count = 0;
  int64_t big = 0;
  double ratio = 0;
  // A vector<bool> hands out proxies instead of bool references, so its elements cannot be decoded
  // in place like those of other vectors.
  std::vector<bool> flags;
  std::vector<Sample> samples;
};

template <class V>
void Fields(V& v, Kinds& k) {
  v("flag", k.flag);
  v("small", k.small);
  v("count", k.count);
  v("big", k.big);
  v("ratio", k.ratio);
  v("flags", k.flags);
  v("samples", k.samples);
}

TEST(JsonDecodeTest, ArraysOfRecords) {
  auto samples = DecodeJson<std::vector<Sample>>(
      R"([{"metric": "a", "VALUE": 1.5, "Timestamp": 7, "tags": ["x", null]}, null, {"Metric": "b", "Value": 2}])");
  ASSERT_TRUE(samples) << samples.error().text;
  // The null between the objects keeps its place, so record b stays at index 2.
  ASSERT_EQ(samples->size(), 3u);
  EXPECT_EQ((*samples)[0].Metric, "a");
  EXPECT_EQ((*samples)[0].Value, 1.5);
  EXPECT_EQ((*samples)[0].Timestamp, 7);
  EXPECT_EQ((*samples)[0].Tags, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ((*samples)[1].Metric, "");  // a null element is a zero record
  EXPECT_EQ((*samples)[2].Value, 2);

  auto empty = DecodeJson<std::vector<Sample>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(JsonDecodeTest, EveryFieldKindAtItsLimits) {
  // The three integers sit at an end of their type's range, and the double takes a number written
  // as an integer. Unknown keys are skipped with everything nested in them.
  auto kinds = DecodeJson<Kinds>(R"({"flag": true, "small": -2147483648, "count": 4294967295,
      "big": -9223372036854775808, "ratio": 3, "flags": [true, null, false], "samples": [{"Metric": "m"}],
      "FLAG": false, "unknown": {"deep": [[{}]]}})");
  ASSERT_TRUE(kinds) << kinds.error().text;
  EXPECT_FALSE(kinds->flag);  // a later key of the same field wins
  EXPECT_EQ(kinds->small, INT32_MIN);
  EXPECT_EQ(kinds->count, UINT32_MAX);
  EXPECT_EQ(kinds->big, INT64_MIN);
  EXPECT_EQ(kinds->ratio, 3);
  EXPECT_EQ(kinds->flags, (std::vector<bool>{true, false, false}));
  ASSERT_EQ(kinds->samples.size(), 1u);
  EXPECT_EQ(kinds->samples[0].Metric, "m");
}

TEST(JsonDecodeTest, TypeErrorsAreMachineReadable) {
  struct Case {
    std::string text;
    std::string path;
    std::string field;
    JsonKind found;
  };
  // The field is set only when the bad value belongs directly to a named member. For element 1 of
  // Tags the path is [0].Tags[1] and the field is empty; at the root both are empty. A Timestamp
  // of 1.0 fails although its value is whole.
  const Case cases[] = {
      {R"([{"Value": 1}, {"value": "2"}])", "[1].Value", "Value", JsonKind::kString},
      {R"([{"Tags": ["a", 1]}])", "[0].Tags[1]", "", JsonKind::kNumber},
      {R"([{"Timestamp": 1.0}])", "[0].Timestamp", "Timestamp", JsonKind::kNumber},
      {R"([{"Metric": {}}])", "[0].Metric", "Metric", JsonKind::kObject},
      {R"([[]])", "[0]", "", JsonKind::kArray},
      {R"({"Value": 1})", "", "", JsonKind::kObject},
      {R"(true)", "", "", JsonKind::kBool},
      // The first error in document order, although decoding went on.
      {R"([{"Timestamp": "1", "Value": "2"}, {"Metric": 3}])", "[0].Timestamp", "Timestamp", JsonKind::kString},
  };
  for (const auto& c : cases) {
    auto samples = DecodeJson<std::vector<Sample>>(c.text);
    ASSERT_FALSE(samples) << c.text;
    EXPECT_EQ(samples.error().kind, JsonError::Kind::kType) << c.text;
    EXPECT_EQ(samples.error().path, c.path) << c.text;
    EXPECT_EQ(samples.error().field, c.field) << c.text;
    EXPECT_EQ(samples.error().found, c.found) << c.text;
  }
}

TEST(JsonDecodeTest, ValuesOutsideTheirFieldKind) {
  struct Case {
    std::string text;
    std::string path;
  };
  // A number past the range is an error, not a wrapped value: 2147483648 is INT32_MAX + 1, and
  // 9223372036854775808 is INT64_MAX + 1. Numbers and booleans are not taken from strings either.
  const Case cases[] = {
      {R"({"small": 2147483648})", "small"},
      {R"({"small": -2147483649})", "small"},
      {R"({"count": -1})", "count"},
      {R"({"count": 4294967296})", "count"},
      {R"({"big": 9223372036854775808})", "big"},
      {R"({"big": 1e19})", "big"},
      {R"({"big": 2.5})", "big"},
      {R"({"flag": "true"})", "flag"},
      {R"({"ratio": "1"})", "ratio"},
      {R"({"flags": [1]})", "flags[0]"},
      {R"({"samples": {}})", "samples"},
      {R"({"samples": [{}, {"Timestamp": -1.5}]})", "samples[1].Timestamp"},
  };
  for (const auto& c : cases) {
    auto kinds = DecodeJson<Kinds>(c.text);
    ASSERT_FALSE(kinds) << c.text;
    EXPECT_EQ(kinds.error().kind, JsonError::Kind::kType) << c.text;
    EXPECT_EQ(kinds.error().path, c.path) << c.text;
  }
}

TEST(JsonDecodeTest, SyntaxErrorOutranksTypeErrors) {
  // The string "x" is a type error earlier in the text, yet the trailing comma decides, and the
  // error then has no path. Column 30 is the brace after that comma.
  auto samples = DecodeJson<std::vector<Sample>>(R"([{"Value": "x"}, {"Value": 1,}])");
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().kind, JsonError::Kind::kSyntax);
  EXPECT_EQ(samples.error().path, "");
  EXPECT_TRUE(samples.error().text.starts_with("json: parse error at line 1, column 30")) << samples.error().text;
}

TEST(JsonDecodeTest, FirstValueModeIgnoresWhatFollows) {
  struct Case {
    std::string text;
    bool whole;  // decodes as a whole text
    bool first;  // decodes in first-value mode
  };
  // Trailing white space is accepted in a whole text, other trailing bytes are not. First-value
  // mode still needs one complete value at the start.
  const Case cases[] = {
      {R"([{"Metric": "a"}])", true, true},
      {" [{\"Metric\": \"a\"}] \r\n", true, true},
      {R"([{"Metric": "a"}] [1] garbage)", false, true},
      {R"([{"Metric": "a"}]])", false, true},
      {"", false, false},
      {"  ", false, false},
      {R"([{"Metric": "a"})", false, false},
      {R"(x[])", false, false},
  };
  for (const auto& c : cases) {
    auto whole = DecodeJson<std::vector<Sample>>(c.text, JsonInput::kWholeText);
    auto first = DecodeJson<std::vector<Sample>>(c.text, JsonInput::kFirstValue);
    EXPECT_EQ(whole.has_value(), c.whole) << c.text;
    EXPECT_EQ(first.has_value(), c.first) << c.text;
    if (first) {
      EXPECT_EQ(first->at(0).Metric, "a");
    }
    if (!whole) {
      EXPECT_EQ(whole.error().kind, JsonError::Kind::kSyntax) << c.text;
    }
  }
}

TEST(JsonDecodeTest, LongSyntaxErrorsAreShortened) {
  // A raw control character may not stand in a JSON string, so parsing fails only after 100000
  // characters; the message must not carry them all.
  std::string text = "[\"" + std::string(100000, 'a') + "\x01\"]";
  auto samples = DecodeJson<std::vector<Sample>>(text);
  ASSERT_FALSE(samples);
  EXPECT_LE(samples.error().text.size(), 220u);
}

TEST(JsonDecodeTest, EncodeWritesFieldsInRecordOrder) {
  Kinds kinds;
  // Members left alone are still written, with their zero values.
  kinds.count = 3;
  kinds.ratio = 0.1;
  kinds.flags = {true};
  kinds.samples = {Sample{"m", -1.5, 9, {"a=b"}}};
  const std::string json = EncodeJson(kinds).dump();
  EXPECT_EQ(json, R"({"flag":false,"small":0,"count":3,"big":0,"ratio":0.1,"flags":[true],)"
                  R"("samples":[{"Metric":"m","Value":-1.5,"Timestamp":9,"Tags":["a=b"]}]})");
  // The records have no operator==, so the round trip is judged by encoding again and comparing
  // texts.
  auto again = DecodeJson<Kinds>(json);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(EncodeJson(*again).dump(), json);
}

}  // namespace
}  // namespace agent::common
