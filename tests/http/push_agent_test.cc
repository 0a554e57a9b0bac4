// The push routes and the upload mode of the running agent binary, with a real
// ZooKeeper and the test server registered in it; and a few thousand damaged
// bodies that must neither stop the agent nor let a value through.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "integration/agent_process.h"
#include "support/loopback_port.h"
#include "support/test_server_process.h"
#include "support/zk_server.h"

namespace agent::testing_ {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// One agent, ZooKeeper and test server for all the cases.
class PushAgentTest : public ::testing::Test {
 protected:
  // Runs once before the first test. Each step needs the one before it: ZooKeeper's address goes
  // to the test server and into the agent's config. A step that times out returns early and leaves
  // ready_ false, which SetUp then reports for every test.
  static void SetUpTestSuite() {
    // The process id keeps parallel runs apart; the removal clears what an earlier process with
    // the same id may have left.
    dir_ = fs::temp_directory_path() / ("push_agent_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    zk_ = new ZkServer;
    server_ = new TestServerProcess(
        {"--zk", zk_->ConnStr(), "--register", "/quorvex3/transfer", "--register", "/quorvex3/heartbeat"});
    port_ = FreeLoopbackPort();
    json config = {
        {"ip", "127.0.0.1"},
        {"zk", zk_->ConnStr()},
        {"heartbeat", {{"ns", "/quorvex3/heartbeat"}, {"timeout", 2}, {"interval", 60}, {"alive_interval", 60}}},
        {"transfer", {{"ns", "/quorvex3/transfer"}, {"enabled", false}, {"timeout", 2}}},
        {"log", {{"logdir", (dir_ / "logs").string()}, {"loglevel", "INFO"}}},
        {"http", {{"enabled", true}, {"listen_port", port_}}},
        // The agent must not limit itself to the default 1 MiB and 1% of a CPU here.
        {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},
        {"package", {{"size", 100}, {"frequency", 10}, {"queuelen", 100}}},
        {"resend", {{"datadir", (dir_ / "spool").string()}, {"datadirgray", (dir_ / "spool_gray").string()}}},
    };
    configFile_ = (dir_ / "cfg.json").string();
    std::ofstream(configFile_) << config.dump();
    // The agent starts only once the transfer address is in ZooKeeper, so that it can find a
    // server to send to.
    if (!server_->WaitForOutput("registered /quorvex3/transfer", 10s)) return;
    agent_ = new AgentProcess({"-c", configFile_}, dir_.string());
    if (!agent_->WaitForStdout("[main] start agent success", 20s)) return;
    httplib::Client client("127.0.0.1", port_);
    // The line on stdout does not prove that the port answers yet, so a cheap route is polled up
    // to 100 times, 50 ms apart, which allows about 5 s.
    for (int i = 0; i < 100; ++i) {
      if (client.Get("/api/version")) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Stops the processes in the reverse order of their start, so that the agent never outlives what
  // it talks to. After an early return agent_ is still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete agent_;  // killed by its process id
    delete server_;
    delete zk_;
    fs::remove_all(dir_);
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no case runs against an agent that
  // is not there. agent_ may be null here, hence the check before its stderr is added.
  void SetUp() override {
    ASSERT_TRUE(ready_) << "the agent does not serve HTTP on 127.0.0.1:" << port_
                        << (agent_ ? "\n" + agent_->err() : std::string());
  }

  static httplib::Result Post(const std::string& path, const std::string& body) {
    httplib::Client client("127.0.0.1", port_);
    return client.Post(path.c_str(), body, "application/json");
  }

  // The metric names of every value the test server received so far.
  static std::multiset<std::string> ReceivedMetrics() {
    // A multiset, because the tests check that a value arrived exactly once and a plain set would
    // hide a second delivery.
    std::multiset<std::string> metrics;
    for (const auto& record : server_->Records()) {
      // A recorded request without MetricValues counts as an empty list and adds nothing.
      for (const auto& value : record["request"].value("MetricValues", json::array())) {
        metrics.insert(value.value("Metric", ""));
      }
    }
    return metrics;
  }

  static inline fs::path dir_;
  static inline ZkServer* zk_ = nullptr;
  static inline TestServerProcess* server_ = nullptr;
  static inline AgentProcess* agent_ = nullptr;
  static inline int port_ = 0;
  static inline std::string configFile_;
  static inline bool ready_ = false;
};

TEST_F(PushAgentTest, UploadModePostsToTheRunningAgent) {
  const std::string body = R"([{"Metric":"upload.mode.check","Endpoint":"h1","Value":4.5,"Timestamp":1700000000}])";
  // A second agent process, run to its end. It gets the same config file as the running agent, and
  // with it the port to post to.
  auto run = RunAgent({"-c", configFile_, "-u", "-d", body}, dir_.string());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "success\n");
  // There is no wait before this count: the value must have reached the test server by the time
  // the upload mode reports success.
  ASSERT_EQ(ReceivedMetrics().count("upload.mode.check"), 1u);

  // A refusal by the running agent shows in the exit status and on stdout, where scripts that call
  // the upload mode can see it.
  auto refused =
      RunAgent({"-c", configFile_, "-u", "-d", R"([{"Metric":"m","Endpoint":"e","Value":[1]}])"}, dir_.string());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "error: value type is not float64 or string\n");
}

TEST_F(PushAgentTest, RoutesAnswerThroughTheRouter) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  // The replies are compared whole, as the two routes differ in shape: /api/update answers plain
  // text, /api/upload a JSON object. The second case mixes a number and a text in one batch, which
  // refuses both values. The last one opens 10000 arrays and closes none, so the parser must give
  // up with an answer and not exhaust its stack.
  const Case cases[] = {
      {"/api/update", R"([{"Metric":"route.text.v","Endpoint":"h","Value":"7"}])", 200, "success"},
      {"/api/update", R"([{"Metric":"m","Endpoint":"e","Value":1},{"Metric":"m","Endpoint":"e","Value":"x"}])", 400,
       "value type is not unique,valid is float64 or string"},
      {"/api/update", "[]", 200, "success"},
      {"/api/update", "[null]", 400, "value type is not float64 or string"},
      {"/api/upload",
       R"({"SessionId":"s","Token":"tk","MetricValues":[{"Metric":"route.upload.v","Endpoint":"h","Timestamp":5}]})",
       200, R"({"Message":"ok","RetCode":0,"SessionId":"s","Total":1})"},
      {"/api/upload", R"({"MetricValues":[{"Metric":"sys..host","Endpoint":"h","Timestamp":5}]})", 400,
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"","Total":1})"},
      {"/api/upload", "{\"MetricValues\":" + std::string(10000, '['), 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
  };
  for (const auto& c : cases) {
    auto res = Post(c.path, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.reply) << c.body;
  }
  // Text values travel in StringUpdate requests, apart from the numbers. Of the cases above only
  // the first is an accepted text, and its "7" must arrive as a text.
  auto text = server_->WaitForRecords("StringUpdate", 1, 5s);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back()["request"]["MetricValues"][0]["Value"], "7");
  // The upload value had no Value field and is still forwarded, once.
  EXPECT_EQ(ReceivedMetrics().count("route.upload.v"), 1u);
}

// A damaged body of one kind; `marker` is the metric name that its values carry.
std::string Damaged(std::mt19937& random, int kind, bool upload, const std::string& marker) {
  // Gives 0 to n - 1, so n must be above 0. The standard fixes the output of mt19937 but not that
  // of its distributions, so a plain remainder gives the same bodies with every library.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // The doubled braces are fmt's escape for single ones. Number and timestamp go in without
  // quotes, so a caller can pass digits that no integer or double can hold.
  auto valueWith = [&](const std::string& number, const std::string& timestamp) {
    return fmt::format(R"({{"Metric":"{}","Endpoint":"h{}","Tags":"k=v","Value":{},"Timestamp":{}}})", marker, pick(9),
                       number, timestamp);
  };
  // The value appears twice, so kinds that damage only the first leave a good second one beside
  // it, which must not be sent if the body is refused.
  auto bodyOf = [&](const std::string& value) {
    return upload ? R"({"Token":"tk","MetricValues":[)" + value + "," + value + "]}" : "[" + value + "," + value + "]";
  };
  const std::string value = valueWith(std::to_string(pick(1000)), "1700000000");
  const std::string valid = bodyOf(value);
  switch (kind) {
    case 0: {  // random bytes
      std::string bytes(static_cast<size_t>(pick(300)), '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      return bytes;
    }
    case 1:  // truncated
      // The length is at most size - 1, so at least the closing bracket is lost and the result is
      // never complete JSON. It may be empty.
      return valid.substr(0, static_cast<size_t>(pick(static_cast<int>(valid.size()))));
    case 2: {  // a field of the wrong kind
      const char* wrong[] = {R"("Value":[1])",     R"("Value":{"a":1})", R"("Value":true)", R"("Timestamp":"1")",
                             R"("Timestamp":1.5)", R"("Endpoint":5)",    R"("Tags":[])",    R"("Frequency":"x")"};
      std::string body = valid;
      // The wrong field goes in front of the first Metric. For most of the choices the valid field
      // of the same name follows later in the same object, so the key appears twice.
      return body.insert(body.find(R"("Metric")"), std::string(wrong[pick(8)]) + ",");
    }
    case 3: {  // huge numbers
      // From overflow of a double, to one more than the largest signed 64-bit integer, to 1e308,
      // which a double still holds.
      const char* huge[] = {"1e999", "-1e999", "123456789012345678901234567890", "9223372036854775808", "1e308"};
      const std::string number = huge[pick(5)];
      return bodyOf(pick(2) == 0 ? valueWith(number, "1700000000") : valueWith("1", number));
    }
    case 4: {  // deep nesting
      // From 20 to 3019 levels. The brackets balance, so the JSON is well formed and only its
      // depth and the unknown key are unusual.
      const int depth = 20 + pick(3000);
      const std::string nest =
          std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
      std::string body = valid;
      return body.insert(body.find(R"("Metric")"), "\"deep\":" + nest + ",");
    }
    case 5: {  // not UTF-8 inside a text
      std::string body = valid;
      const char* bad[] = {"\xff", "\xc3", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80", "\xe2\x82"};
      // The 8 is the length of "Tags":" with its quotes, so the bytes land at the start of the
      // text. They are a byte that UTF-8 never uses, a lead byte without its follower, a
      // surrogate, a five-byte form and a cut three-byte form.
      return body.insert(body.find("\"Tags\":\"") + 8, bad[pick(5)]);
    }
    case 6:  // a null element
      return upload ? R"({"Token":"tk","MetricValues":[)" + value + ",null]}" : "[null," + value + "]";
    case 7: {  // bytes flipped outside the metric names
      std::string body = valid;
      std::vector<size_t> names;
      for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) names.push_back(at);
      auto inName = [&](size_t at) {  // a name or one of its quotes
        for (size_t start : names) {
          // Covers the name and both quotes. In [{"Metric":"fuzz.n14.v" the name starts at 12 and
          // has 10 characters, so 11 to 22 are kept. A changed name could no longer be traced to
          // its body. Adding 1 to at avoids a subtraction that would wrap for a start of 0.
          if (at + 1 >= start && at <= start + marker.size()) return true;
        }
        return false;
      };
      for (int i = 0, flips = 1 + pick(4); i < flips; ++i) {
        const size_t at = static_cast<size_t>(pick(static_cast<int>(body.size())));
        // A position inside a name is skipped, not drawn again, and the random byte may equal the
        // old one, so a body can come out unchanged.
        if (!inName(at)) body[at] = static_cast<char>(random());
      }
      return body;
    }
    // Reached by kinds 8 and 9, so a fifth of the bodies are valid.
    default:  // untouched
      return valid;
  }
}

TEST_F(PushAgentTest, DamagedBodiesAreRefusedAndNothingOfThemIsSent) {
  // The fixed seed makes a failing body number name the same body in the next run.
  std::mt19937 random(20240506);
  const int kBodies = 2000;
  std::set<std::string> accepted;
  std::map<int, int> statuses;
  httplib::Client client("127.0.0.1", port_);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(30);  // a loaded machine; the answer must come, not come fast
  auto slowest = std::chrono::milliseconds(0);
  for (int i = 0; i < kBodies; ++i) {
    const bool upload = i % 2 == 1;
    const std::string marker = fmt::format("fuzz.n{}.v", i);
    // Neighbouring numbers send the same kind to both routes: 26 and 27 both give 13 % 10 = 3, the
    // first to /api/update and the second to /api/upload. Over 2000 bodies each kind comes 200
    // times. The number in the marker ties a received value to its body.
    const std::string body = Damaged(random, (i / 2) % 10, upload, marker);
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Post(upload ? "/api/upload" : "/api/update", body, "application/json");
    slowest = std::max(slowest,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    // The body may not be UTF-8, on which dump throws by default; the replace handler and ASCII
    // output make it printable in the message.
    ASSERT_TRUE(res) << "no answer to body " << i << " (" << httplib::to_string(res.error())
                     << "): " << json(body).dump(-1, ' ', true, json::error_handler_t::replace) << "\n"
                     << agent_->err();
    ++statuses[res->status];
    // Either answer passes, since some damage leaves a body that is still acceptable. What matters
    // is that the answer agrees with what is sent on, which the loop over the received metrics
    // checks.
    ASSERT_TRUE(res->status == 200 || res->status == 400)
        << "body " << i << " got " << res->status << ": " << res->body;
    if (res->status == 200) accepted.insert(marker);
  }
  std::printf("%d bodies: %d accepted, %d refused; slowest answer %lld ms\n", kBodies, statuses[200], statuses[400],
              static_cast<long long>(slowest.count()));
  // Guards against a run that proves nothing: if all bodies were accepted or all were refused, the
  // comparison below would have little to catch.
  EXPECT_GT(statuses[400], kBodies / 2);
  EXPECT_GT(statuses[200], 0);

  // Every value that reached the test server came from an accepted body.
  for (const auto& metric : ReceivedMetrics()) {
    // The test server is shared by the whole suite, so values from the other tests are passed
    // over.
    if (!metric.starts_with("fuzz.")) continue;
    EXPECT_TRUE(accepted.contains(metric)) << metric << " reached the server from a refused body";
  }
  // The agent must still take a good value after all the damaged ones.
  auto after = Post("/api/update", R"([{"Metric":"after.fuzz.v","Endpoint":"h","Value":1}])");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "success");
}

}  // namespace
}  // namespace agent::testing_
