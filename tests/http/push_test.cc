/*
 * Checks the push endpoints in layers: bodies are decoded, the decoded values are held to the
 * rules, and the HTTP handlers do both before forwarding to a transfer server. The first tests
 * call the decoders and rule checks as plain functions on tables of input. The handler tests pass
 * a built request straight to a handler, then look at the reply, the log lines, the counters and
 * what an in-process fake server received. That server's record grows during a test, so the
 * expected sizes are running totals, while the failure counters are compared as differences.
 */
#include "http/push.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "define/counters.h"
#include "grpc/format.h"
#include "grpc/grpc_test_support.h"

namespace agent::http {
namespace {

using ::testing::SizeIs;

// Gives depth opening brackets and as many closing ones, so Nested(2) is "[[]]". Brackets and
// braces put around it in a body add to the depth.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One decoding case of "/api/update": the refusal, or the form and the number of values.
struct UpdateCase {
  std::string name;
  std::string body;
  // Empty means that the body must decode; textForm and values are checked only then.
  std::optional<UpdateRefusal> refusal;
  bool textForm = false;
  // Expected size of the list that textForm selects, text or numeric.
  int values = 0;
};

TEST(DecodeUpdateTest, FormsAndRefusals) {
  const std::string one = R"({"Metric":"app.a.b","Endpoint":"h1","Value":1.5,"Timestamp":1700000000})";
  const std::string text = R"({"Metric":"app.a.b","Endpoint":"h1","Value":"7","Timestamp":1700000000})";
  // Numeric and text values in one array are kNotUnique in either order, and so is one element
  // with both a text value and a text time stamp. A null element is kWrongType wherever it stands,
  // and text after the closing bracket is ignored. The nesting limit is 32: "deep nesting" puts an
  // array and an object around 32 brackets, which makes 34, while "nesting at the limit" has 2 +
  // 30 = 32 and passes.
  const UpdateCase cases[] = {
      {"numeric", "[" + one + "," + one + "]", std::nullopt, false, 2},
      {"text value", "[" + text + "]", std::nullopt, true, 1},
      {"lower-case keys", R"([{"metric":"m","endpoint":"e","value":"7"}])", std::nullopt, true, 1},
      {"empty array", "[]", std::nullopt, false, 0},
      {"text after the array", "[" + one + "] trailing {", std::nullopt, false, 1},
      {"number then text", "[" + one + "," + text + "]", UpdateRefusal::kNotUnique},
      {"text then number", "[" + text + "," + one + "]", UpdateRefusal::kNotUnique},
      {"text value and text time stamp", R"([{"Metric":"m","Endpoint":"e","Value":"1","Timestamp":"1"}])",
       UpdateRefusal::kNotUnique},
      {"empty body", "", UpdateRefusal::kWrongType},
      {"object", one, UpdateRefusal::kWrongType},
      {"text time stamp", R"([{"Metric":"m","Endpoint":"e","Value":1,"Timestamp":"1"}])", UpdateRefusal::kWrongType},
      {"fractional frequency", R"([{"Metric":"m","Endpoint":"e","Frequency":1.5}])", UpdateRefusal::kWrongType},
      {"huge time stamp", R"([{"Metric":"m","Endpoint":"e","Timestamp":1e30}])", UpdateRefusal::kWrongType},
      {"null element", "[" + one + ",null]", UpdateRefusal::kWrongType},
      {"null before a text value", "[null," + text + "]", UpdateRefusal::kWrongType},
      {"deep nesting", "[{\"x\":" + Nested(kMaxBodyNesting) + "}]", UpdateRefusal::kWrongType},
      {"nesting at the limit", "[{\"x\":" + Nested(kMaxBodyNesting - 2) + ",\"Metric\":\"m\",\"Endpoint\":\"e\"}]",
       std::nullopt, false, 1},
      {"brackets inside a text do not nest", R"([{"Metric":"m","Endpoint":"e","Tags":")" + Nested(100) + R"("}])",
       std::nullopt, false, 1},
      {"not UTF-8", "[{\"Metric\":\"m\xff\",\"Endpoint\":\"e\"}]", UpdateRefusal::kWrongType},
      {"no endpoint", R"([{"Metric":"m","Value":1}])", UpdateRefusal::kNoMetricOrEndpoint},
      {"no metric in the text form", R"([{"Endpoint":"e","Value":"1"}])", UpdateRefusal::kNoMetricOrEndpoint},
      {"null element only", "[null]", UpdateRefusal::kWrongType},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeUpdate(c.body);
    if (c.refusal) {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error(), *c.refusal) << c.name;
      // A refused body has no decoded value, so the checks below must not run for it.
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // decoded value.
    ASSERT_TRUE(decoded) << c.name << ": " << UpdateRefusalText(decoded.error());
    EXPECT_EQ(decoded->textForm, c.textForm) << c.name;
    EXPECT_EQ(c.textForm ? decoded->text.size() : decoded->numeric.size(), c.values) << c.name;
  }

  auto numeric = DecodeUpdate(
      R"([{"Metric":"a.b.c","Endpoint":"h","Tags":"t=1","Value":2.5,"Timestamp":7,"MetricType":"GAUGE","Frequency":60}])");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(grpc::TextForm(numeric->numeric[0]),
            R"(Metric: "a.b.c" Endpoint: "h" Tags: "t=1" Value: 2.5 Timestamp: 7 MetricType: "GAUGE" Frequency: 60)");
  auto texts = DecodeUpdate(R"([{"Metric":"a","Endpoint":"h","Value":"up","Timestamp":7,"Frequency":60}])");
  ASSERT_TRUE(texts);
  // The body gives a Frequency of 60, but the text record comes out without one, unlike the
  // numeric record above.
  EXPECT_EQ(grpc::TextForm(texts->text[0]), R"(Metric: "a" Endpoint: "h" Value: "up" Timestamp: 7)");
}

TEST(DecodeUploadTest, RequestAndRefusals) {
  auto request = DecodeUpload(
      R"({"sessionid":"s1","IP":"1.2.3.4","Token":"tk","MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Value":3}]})");
  ASSERT_TRUE(request) << request.error().text;
  // The keys "sessionid" and "IP" reached SessionId and Ip, so their case does not matter. Token
  // is printed last although the body has it before MetricValues.
  EXPECT_EQ(grpc::TextForm(*request),
            R"(SessionId: "s1" Ip: "1.2.3.4" MetricValues { Metric: "a.b.c" Endpoint: "h" Value: 3 } Token: "tk")");

  // Each row pairs a body with the start of its error text. Unlike DecodeUpdate, this decoder
  // refuses text after the first value, as in "{} {}". Errors name the field in its own spelling
  // even when the body wrote "metricvalues", and a null element is reported with its zero-based
  // index. With a bad Token and a null element in one body, the Token is the one reported. The
  // last row has one object around 32 brackets, which is 33 levels.
  const std::pair<std::string, std::string> refused[] = {
      {"{} {}", "json: "},
      {"[]", "json: cannot unmarshal array into top-level value of type object"},
      {R"({"MetricValues":[{"Metric":"m"},null]})", "json: cannot unmarshal null into MetricValues[1] of type object"},
      {R"({"metricvalues":[null]})", "json: cannot unmarshal null into MetricValues[0] of type object"},
      {R"({"Token":1,"MetricValues":[null]})", "json: cannot unmarshal number 1 into Token of type string"},
      {R"({"MetricValues":{}})", "json: cannot unmarshal object into MetricValues of type array"},
      {R"({"x":)" + Nested(kMaxBodyNesting) + "}", "json: nesting deeper than 32 levels"},
  };
  for (const auto& [body, error] : refused) {
    auto decoded = DecodeUpload(body);
    ASSERT_FALSE(decoded) << body;
    // Only the start is compared; for "{} {}" that is just the "json: " prefix, which leaves the
    // rest of the wording open.
    EXPECT_TRUE(decoded.error().text.starts_with(error)) << body << ": " << decoded.error().text;
  }
  // A null list, unlike a null element, is no list at all.
  auto empty = DecodeUpload(R"({"MetricValues":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->metricvalues_size(), 0);
}

TEST(UploadRulesTest, SingleRules) {
  for (const char* name : {"sys.host.cpu", "a_b_c", "a.b_c.d", "9.9.9"}) EXPECT_TRUE(ValidMetricName(name)) << name;
  // A name with two parts is too short, and capitals, hyphens, empty parts and a dot at either end
  // are refused. The name with a newline at its end shows that the whole text has to match, not
  // just the part before the line break.
  for (const char* name : {"sys.host", "Sys.host.cpu", "sys..host.cpu", "sys.host.cpu.", ".sys.host.cpu",
                           "sys.ho-st.cpu", "sys.host.cpu\n", ""}) {
    EXPECT_FALSE(ValidMetricName(name)) << name;
  }
  // The first pair needs a key and a value, but what follows it is not held to that form: "a=b,c"
  // and "a=b,c=" pass, while "a=" and "=b" do not.
  for (const char* tags : {"a=b", "a=b,c", "a=b,c=", "a==b"}) EXPECT_TRUE(ValidTags(tags)) << tags;
  for (const char* tags : {"a", "=b", "a=", "a:b=c", "ab", "="}) EXPECT_FALSE(ValidTags(tags)) << tags;
  // A carriage return is accepted; of the characters tried here, the bar and the line feed are
  // refused.
  EXPECT_TRUE(ValidEndpoint("host\rname"));
  EXPECT_FALSE(ValidEndpoint("host|name"));
  EXPECT_FALSE(ValidEndpoint("host\nname"));
}

// Builds a record without setting its value field, which the rule checks accept. The default empty
// tags count as valid too, so a row can leave them out.
MetricValue Value(std::string metric, std::string endpoint, int64_t timestamp, std::string tags = "") {
  MetricValue value;
  value.set_metric(std::move(metric));
  value.set_endpoint(std::move(endpoint));
  value.set_timestamp(timestamp);
  value.set_tags(std::move(tags));
  return value;
}

// Most rows break several rules at once, so the code returned shows which rule is tested first.
// "no metric" breaks the rules on the missing metric, the endpoint, the time stamp and the tags,
// and the missing metric wins.
TEST(UploadRulesTest, FirstBrokenRuleOfTheFirstBadValueDecides) {
  struct Case {
    std::string name;
    std::vector<MetricValue> values;
    std::optional<int> upload;    // RetCode of CheckUploadValues
    std::optional<int> miniHost;  // RetCode of CheckMiniHostValues
    // Zero-based position of the first bad value; compared only when CheckUploadValues refuses the
    // batch.
    int index = 0;
  };
  // The mini host check has no rule for the form of metric names or for tags. For "A" with time
  // stamp 0 it therefore reports the time stamp, where the upload check reports the name. In
  // "values in order" it passes the first value, whose only flaw is its tags, and stops at the
  // second, which has no metric.
  const Case cases[] = {
      {"valid", {Value("a.b.c", "h", 1, "a=b")}, std::nullopt, std::nullopt},
      {"no metric", {Value("", "h|", 0, "x")}, kRetNoMetricOrEndpoint, kRetNoMetricOrEndpoint},
      {"endpoint before metric name", {Value("A", "h|", 0, "x")}, kRetBadEndpoint, kRetBadEndpoint},
      {"metric name before time stamp", {Value("A", "h", 0, "x")}, kRetBadMetric, kRetBadTimestamp},
      {"time stamp before tags", {Value("a.b.c", "h", -1, "x")}, kRetBadTimestamp, kRetBadTimestamp},
      {"tags", {Value("a.b.c", "h", 1, "x")}, kRetBadTags, std::nullopt},
      {"third value",
       {Value("a.b.c", "h", 1), Value("a.b.c", "h", 1), Value("a.b.c", "h", 0)},
       kRetBadTimestamp,
       kRetBadTimestamp,
       2},
      {"values in order", {Value("a.b.c", "h", 1, "x"), Value("", "h", 1)}, kRetBadTags, kRetNoMetricOrEndpoint},
  };
  for (const auto& c : cases) {
    MetricBatch batch;
    for (const auto& value : c.values) *batch.Add() = value;
    auto upload = CheckUploadValues(batch);
    auto miniHost = CheckMiniHostValues(batch);
    // Turning the result into an optional code lets one comparison cover both outcomes: no broken
    // rule, or a certain code.
    EXPECT_EQ(upload ? std::optional(upload->retCode) : std::nullopt, c.upload) << c.name;
    EXPECT_EQ(miniHost ? std::optional(miniHost->retCode) : std::nullopt, c.miniHost) << c.name;
    if (upload) {
      EXPECT_EQ(upload->index, c.index) << c.name;
    }
  }
}

// The handlers against an in-process transfer server.
class PushHandlerTest : public grpc::testing::ClientTest {
 protected:
  // The base SetUp has to be called here, because the test framework calls just this override.
  // server_ is a member and so already exists when its address is stored.
  void SetUp() override {
    ClientTest::SetUp();
    Configure([&](config::GlobalConfig& c) { c.transfer.addr = server_.address(); });
  }

  // Calls the handler without a listener, so routing and the limits set on a listener take no part
  // in these tests.
  static Response Post(void (*handler)(const Request&, Response&), std::string body) {
    Request req;
    req.method = "POST";
    req.body = std::move(body);
    Response res;
    handler(req, res);
    return res;
  }

  // Each test gets a new fixture and with it a new server, so its record starts empty.
  grpc::testing::FakeServer server_;
};

TEST_F(PushHandlerTest, UpdateSendsEachFormItsWay) {
  auto numeric = Post(HandleUpdate, R"([{"Metric":"app.x.y","Endpoint":"h1","Value":1.25,"Timestamp":5}])");
  EXPECT_EQ(numeric.status, 200);
  EXPECT_EQ(numeric.body, "success");
  EXPECT_EQ(numeric.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_THAT(server_.updates(), SizeIs(1));
  EXPECT_EQ(server_.updates()[0].metricvalues(0).value(), 1.25);
  // The body has no token, so the request goes out with the agent's own.
  EXPECT_EQ(server_.updates()[0].token(), grpc::AgentToken());
  EXPECT_EQ(server_.updates()[0].metricvalues(0).frequency(), 0) << "forwarded as received";

  auto text = Post(HandleUpdate, R"([{"Metric":"app.x.y","Endpoint":"h1","Value":"7"}])");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "success");
  ASSERT_THAT(server_.stringUpdates(), SizeIs(1));
  EXPECT_EQ(server_.stringUpdates()[0].metricvalues(0).value(), "7");

  auto empty = Post(HandleUpdate, "[]");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "success");
  EXPECT_THAT(server_.updates(), SizeIs(1)) << "nothing sent for []";
  EXPECT_THAT(server_.stringUpdates(), SizeIs(1));

  // With gray servers the numeric values go to both.
  grpc::testing::SetNames("transfergray", {server_.address()});
  Configure([](config::GlobalConfig& c) { c.transfer.gray = "/gray"; });
  EXPECT_EQ(Post(HandleUpdate, R"([{"Metric":"m","Endpoint":"h","Value":2}])").body, "success");
  // The same server is both the main and the gray target, so this one post adds two updates to the
  // one counted before: 1 + 2 = 3.
  EXPECT_THAT(server_.updates(), SizeIs(3));
}

TEST_F(PushHandlerTest, UpdateRefusalsAndTheirLogLines) {
  // The reply and the log line differ in wording: the reply says "float64 or string", the log
  // "int64 or string". The checks after the loop depend on that difference.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"Metric":"m","Endpoint":"e","Value":1},{"Metric":"m","Endpoint":"e","Value":"x"}])",
       "value type is not unique,valid is float64 or string"},
      {R"({"Metric":"m"})", "value type is not float64 or string"},
      {"[null]", "value type is not float64 or string"},
      {R"([{"Metric":"m","Value":1}])", "metric and endpoint is null"},
  };
  for (const auto& [body, reply] : cases) {
    auto res = Post(HandleUpdate, body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, reply) << body;
  }
  EXPECT_THAT(LogLinesWith("[ERROR][http][Update] value type is not unique [{\"Metric\""), SizeIs(1));
  // Two of the bodies are of the wrong type: the bare object and the array with just a null.
  EXPECT_THAT(LogLinesWith("[ERROR][http][Update] value type is not int64 or string "), SizeIs(2));
  EXPECT_TRUE(server_.updates().empty());

  // A failing transfer server: its error text is the reply.
  Configure([](config::GlobalConfig& c) { c.transfer.addr = grpc::testing::ClosedAddress(); });
  auto res = Post(HandleUpdate, R"([{"Metric":"m","Endpoint":"e","Value":1}])");
  EXPECT_EQ(res.status, 400);
  // The error text comes from the failed call, so its exact wording is not fixed here.
  EXPECT_FALSE(res.body.empty());
  EXPECT_NE(res.body, "success");
}

TEST_F(PushHandlerTest, UploadReturnCodes) {
  const std::string good = R"({"Metric":"app.x.y","Endpoint":"h","Value":1,"Timestamp":5,"Tags":"a=b"})";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Values are checked before the token: rows with a bad value and no token get the value's code,
  // and 110107 appears only once the value is good. Bodies that cannot be decoded get a reply
  // without SessionId and Total. Total counts all values received, 3 in the "s3" row, whose last
  // value has no time stamp and is refused for it. A token without any values is accepted, but
  // nothing is forwarded.
  const Case cases[] = {
      {R"({"SessionId":"s","Token":"tk","MetricValues":[)" + good + "]}", 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"s","Total":1})"},
      {"not json", 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {R"({"MetricValues":[null]})", 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {R"({"MetricValues":[{"Metric":"app.x.y"}]})", 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"","Total":1})"},
      {R"({"MetricValues":[{"Metric":"app.x.y","Endpoint":"a|b"}]})", 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"","Total":1})"},
      {R"({"MetricValues":[{"Metric":"Sys.host.cpu","Endpoint":"h"}]})", 400,
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"","Total":1})"},
      {R"({"SessionId":"s3","MetricValues":[)" + good + "," + good + R"(,{"Metric":"a.b.c","Endpoint":"h"}]})", 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"s3","Total":3})"},
      {R"({"MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Timestamp":1,"Tags":"a:b=c"}]})", 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"","Total":1})"},
      {R"({"MetricValues":[)" + good + "]}", 400,
       R"({"Message":"Third part request token is empty","RetCode":110107,"SessionId":"","Total":1,"Valid":0})"},
      {R"({"Token":"tk"})", 200, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":0})"},
  };
  int64_t refused = 0;
  // The counter is shared by the whole process, so only its growth during the loop can be
  // compared.
  const int64_t failedBefore = define::ThirdPartFailedNum;
  for (const auto& c : cases) {
    auto res = Post(HandleUpload, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    if (c.status != 200) ++refused;
  }
  // Eight of the ten rows are refused, and each adds one, whether decoding, a value rule or the
  // missing token stopped it.
  EXPECT_EQ(define::ThirdPartFailedNum - failedBefore, refused);
  ASSERT_THAT(server_.updates(), SizeIs(1)) << "only the accepted request with values is forwarded";
  // An upload is forwarded with the client's token, whereas an update carries the agent's.
  EXPECT_EQ(server_.updates()[0].token(), "tk");
  // The two bodies that fail to decode are "not json" and the list with a null element.
  EXPECT_THAT(LogLinesWith("[ERROR][http][Upload] Invalid data Format: json: "), SizeIs(2));

  // Without a session id the reply shows "" while the request went out with a new one.
  auto res = Post(HandleUpload, R"({"Token":"tk","MetricValues":[)" + good + "]}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(nlohmann::json::parse(res.body)["SessionId"], "");
  EXPECT_TRUE(grpc::testing::IsSessionId(server_.updates().back().sessionid()));
}

TEST_F(PushHandlerTest, UploadGrayFailureIsCountedApart) {
  grpc::testing::SetNames("transfergray", {grpc::testing::ClosedAddress()});
  Configure([](config::GlobalConfig& c) { c.transfer.gray = "/gray"; });
  const int64_t failed = define::ThirdPartFailedNum;
  const int64_t grayFailed = define::ThirdPartGrayFailedNum;
  auto res = Post(HandleUpload,
                  R"({"SessionId":"s","Token":"tk","MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Timestamp":1}]})");
  EXPECT_EQ(res.status, 400);
  auto reply = nlohmann::json::parse(res.body);
  // The key here is "SessionID" with a capital D, while the other upload replies use "SessionId";
  // that spelling tells which result was returned.
  EXPECT_EQ(reply["SessionID"], "s") << "the gray copy's result map: " << res.body;
  EXPECT_TRUE(reply.contains("Message"));
  // The client gets 400 even though the main server has the values, so a client that sends again
  // after such a reply delivers them twice.
  EXPECT_THAT(server_.updates(), SizeIs(1)) << "the main copy was delivered";
  EXPECT_EQ(define::ThirdPartFailedNum, failed);
  EXPECT_EQ(define::ThirdPartGrayFailedNum - grayFailed, 1);
}

}  // namespace
}  // namespace agent::http
