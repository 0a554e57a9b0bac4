/*
 * Feeds JSON text to the two decoders of plugin output, one for numeric values and one for text
 * values, and checks the elements and the error they return together. Syntax errors and type
 * errors differ in what survives: the former yield no elements, the latter keep those of the
 * array. The input mode decides whether text after the first JSON value is an error.
 */
#include "plugins/decode.h"

#include <gtest/gtest.h>

namespace agent::plugins {
namespace {

using common::JsonError;
using common::JsonInput;
using common::JsonKind;

TEST(DecodeTest, NumericFormFillsEveryFieldAndMatchesKeysWithoutCase) {
  // The second element mixes key spellings and adds an unknown key, which is ignored without an
  // error.
  auto decoded = DecodeMetricValues(
      R"([{"Metric":"m.a.b","Endpoint":"h1","Tags":"a=b","Value":1.5,"Timestamp":10,"MetricType":"GAUGE","Frequency":60},
          {"metric":"m2","VALUE":-2,"unknown":true}])",
      JsonInput::kWholeText);
  ASSERT_FALSE(decoded.error) << decoded.error->text;
  ASSERT_EQ(decoded.values.size(), 2);
  const MetricValue& first = decoded.values[0];
  EXPECT_EQ(first.metric(), "m.a.b");
  EXPECT_EQ(first.endpoint(), "h1");
  EXPECT_EQ(first.tags(), "a=b");
  EXPECT_EQ(first.value(), 1.5);
  EXPECT_EQ(first.timestamp(), 10);
  EXPECT_EQ(first.metrictype(), "GAUGE");
  EXPECT_EQ(first.frequency(), 60);
  EXPECT_EQ(decoded.values[1].metric(), "m2");
  EXPECT_EQ(decoded.values[1].value(), -2);
}

TEST(DecodeTest, TextFormKeepsTheValueAsText) {
  // Frequency holds "x" here and still raises no error, though the numeric form above takes a
  // number for it.
  auto decoded = DecodeStringValues(R"([{"Metric":"m","Tags":"t=1","Value":"up","Timestamp":5,"Frequency":"x"}])",
                                    JsonInput::kWholeText);
  ASSERT_FALSE(decoded.error) << decoded.error->text;
  ASSERT_EQ(decoded.values.size(), 1);
  EXPECT_EQ(decoded.values[0].value(), "up");
  EXPECT_EQ(decoded.values[0].tags(), "t=1");
  EXPECT_EQ(decoded.values[0].timestamp(), 5);
}

// How many elements a faulty text still yields matters: plugins count them.
TEST(DecodeTest, ErrorsKeepTheElementsOfATypeErrorOnly) {
  struct Case {
    const char* text;
    JsonInput input;
    JsonError::Kind kind;
    size_t elements;
    const char* field;  // of the first type error
  };
  // A complete first element does not count once the syntax breaks later, hence 0 for the trailing
  // and the cut-off text. In the row with two type errors all three elements remain and the field
  // is "Value", the first one, not "Timestamp". An object in place of the array is a type error
  // without elements or field.
  const Case cases[] = {
      {"not json", JsonInput::kWholeText, JsonError::Kind::kSyntax, 0, ""},
      {"", JsonInput::kWholeText, JsonError::Kind::kSyntax, 0, ""},
      {R"([{"Value":1}] trailing)", JsonInput::kWholeText, JsonError::Kind::kSyntax, 0, ""},
      {R"([{"Value":1}, {"Value":)", JsonInput::kWholeText, JsonError::Kind::kSyntax, 0, ""},
      {R"({"Value":1})", JsonInput::kWholeText, JsonError::Kind::kType, 0, ""},
      {R"([{"Value":"1"},{"Timestamp":1.5},{"Value":3}])", JsonInput::kWholeText, JsonError::Kind::kType, 3, "Value"},
      {R"([{"Timestamp":"now"}])", JsonInput::kWholeText, JsonError::Kind::kType, 1, "Timestamp"},
      // A null element is refused before any other type error, as the push routes refuse it.
      {R"([{"Value":"1"},null,{"Value":3}])", JsonInput::kWholeText, JsonError::Kind::kType, 3, ""},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeMetricValues(c.text, c.input);
    // ASSERT, because the lines below dereference the error.
    ASSERT_TRUE(decoded.error) << c.text;
    EXPECT_EQ(decoded.error->kind, c.kind) << c.text;
    EXPECT_EQ(decoded.values.size(), c.elements) << c.text;
    EXPECT_EQ(decoded.error->field, c.field) << c.text;
  }
  auto text = DecodeMetricValues(R"([{"Value":"1"}])", JsonInput::kWholeText);
  ASSERT_TRUE(text.error);
  EXPECT_EQ(text.error->found, JsonKind::kString);

  // The push route reads the first value only.
  auto first = DecodeMetricValues(R"([{"Value":1}] trailing)", JsonInput::kFirstValue);
  // The same text is a syntax error in the table above, where the whole text must be one JSON
  // value.
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.values.size(), 1);
  // The text form is just as strict the other way: a number is no text value.
  EXPECT_TRUE(DecodeStringValues(R"([{"Value":1}])", JsonInput::kWholeText).error);
}

}  // namespace
}  // namespace agent::plugins
