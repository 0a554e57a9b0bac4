// The journal of the values in memory, on real files in the test's working
// directory, and the delivery of batches the servers refuse for their content.
#include "cache/journal.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache/fill_point.h"
#include "cache/senders.h"
#include "cache/spool_writer.h"
#include "config/config.h"
#include "define/counters.h"
#include "talvern/log/log.h"

namespace agent::cache {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

const std::string kDir = "spool";
const std::string kGrayDir = "spool_gray";

std::unique_ptr<MetricValue> Value(const std::string& metric) {
  auto value = std::make_unique<MetricValue>();
  value->set_metric(metric);
  value->set_value(1);
  return value;
}

std::string Record(const std::string& metric) {
  std::string text;
  AppendSpoolRecord(text, *Value(metric));
  return text;
}

// The metrics of every spool file of `dir` (not the journal or the rejected file), oldest file first.
std::vector<std::string> Spooled(const std::string& dir) {
  std::vector<std::string> metrics;
  if (!fs::exists(dir)) return metrics;
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (ParseSpoolName(entry.path().filename().string())) files.emplace(entry.path().filename(), entry.path());
  }
  for (const auto& [name, path] : files) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      MetricValue value;
      EXPECT_TRUE(ParseSpoolRecord(line, value)) << line;
      metrics.push_back(value.metric());
    }
  }
  return metrics;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kDir);
    fs::remove_all(kGrayDir);
    ForgetCurrentSpoolFiles();
    config::GlobalConfig record;
    record.package.size = 100;
    record.resend.enabled = true;
    record.resend.splittime = 300;
    record.resend.retentiontime = 86400;
    record.resend.datadir = kDir;
    record.resend.datadirgray = kGrayDir;
    config::SetConfig(record);
    define::RejectedNum = 0;
    for (Counter* c : {&ReqCount, &SuccessCount, &FailedCount, &SleepTime, &StartSleepTime}) c->store(0);
  }

  static void WriteJournal(const std::string& text) {
    fs::create_directories(kDir);
    std::ofstream(kDir + "/journal") << text;
  }

  static std::string JournalText() {
    std::ifstream in(kDir + "/journal");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A queue with a journal and senders whose answer `deliver` decides.
  std::unique_ptr<ReceiveData> Queue(std::function<Result<>(const MetricBatch&)> deliver) {
    SetSenders(
        {[deliver](MetricBatch& batch, int) { return deliver(batch); }, [](MetricBatch&) -> Result<> { return {}; }});
    ReceiveData::Hooks hooks = ReceiveData::DefaultHooks();
    hooks.randomPause = [](int64_t) {};
    auto journal = Journal::Open(kDir, "");
    EXPECT_TRUE(journal) << journal.error().text();
    return std::make_unique<ReceiveData>(1000, hooks, std::move(*journal));
  }
};

TEST_F(JournalTest, AStartSpoolsWhatTheLastRunLeftUnsettled) {
  struct Case {
    std::string name;
    std::string journal;
    std::vector<std::string> spooled;
    int64_t unreadable;
    bool torn;
  };
  const std::string a = Record("a"), b = Record("b"), c = Record("c");
  const std::vector<Case> cases = {
      {"no journal yet", "", {}, 0, false},
      {"nothing settled", a + b + c, {"a", "b", "c"}, 0, false},
      {"the last mark counts", a + "{\"done\":1}\n" + b + "{\"done\":2}\n" + c, {"c"}, 0, false},
      {"everything settled", a + b + "{\"done\":2}\n", {}, 0, false},
      {"a torn last record", a + b + c.substr(0, c.size() / 2), {"a", "b"}, 0, true},
      {"an unreadable record", a + "not a record\n" + c, {"a", "c"}, 1, false},
      {"an over-long record", a + std::string(kMaxSpoolRecordBytes + 10, 'x') + "\n" + c, {"a", "c"}, 1, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SetUp();
    if (!test.journal.empty()) WriteJournal(test.journal);
    JournalReplay replay;
    auto journal = Journal::Open(kDir, kGrayDir, &replay);
    ASSERT_TRUE(journal) << journal.error().text();
    EXPECT_EQ(Spooled(kDir), test.spooled);
    EXPECT_EQ(Spooled(kGrayDir), test.spooled);  // gray servers get what they would have got
    EXPECT_EQ(replay.values, static_cast<int64_t>(test.spooled.size()));
    EXPECT_EQ(replay.unreadable, test.unreadable);
    EXPECT_EQ(replay.tornTail, test.torn);
    EXPECT_EQ(JournalText(), "");  // cut once the spool holds it
  }
}

TEST_F(JournalTest, AKilledProcessLeavesExactlyItsUnsettledValues) {
  // The servers are down from the third batch on; whatever the process held
  // when it vanished (a batch in a send that keeps failing, queued values,
  // the batch being filled) is found by the next start, and nothing
  // delivered before is found again.
  int sends = 0;
  auto queue = Queue([&](const MetricBatch&) -> Result<> {
    if (++sends <= 2) return {};
    return Fail("down");
  });
  for (const std::string metric : {"d1", "d2"}) {
    queue->Put(Value(metric));
    queue->consumeOne(1000);
    queue->sendData();
  }
  EXPECT_EQ(JournalText(), "");  // all settled: cut
  queue->Put(Value("held"));
  queue->consumeOne(1000);
  queue->Put(Value("queued"));
  queue->Put(Value("queued"));
  // "held" fails its three tries and is spooled: settled.
  queue->sendData();
  EXPECT_EQ(Spooled(kDir), std::vector<std::string>{"held"});
  queue->consumeOne(1000);  // one "queued" in the batch, one in the queue
  queue.release();          // the process is killed: no stop runs

  ForgetCurrentSpoolFiles();
  for (const auto& entry : fs::directory_iterator(kDir)) {
    if (ParseSpoolName(entry.path().filename().string())) fs::remove(entry.path());
  }
  auto restarted = Journal::Open(kDir, "");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(Spooled(kDir), (std::vector<std::string>{"queued", "queued"}));
}

TEST_F(JournalTest, AStopSpoolsTheBatchOfASendStillRetrying) {
  std::mutex gate;
  std::unique_lock closed(gate);
  std::atomic<bool> inSend{false};
  auto queue = Queue([&](const MetricBatch&) -> Result<> {
    inSend = true;
    std::lock_guard wait(gate);
    return Fail("down");
  });
  for (int i = 0; i < 3; ++i) queue->Put(Value("sending"));
  for (int i = 0; i < 3; ++i) queue->consumeOne(1000);
  std::thread sender([&] { queue->sendData(); });
  while (!inSend) std::this_thread::yield();
  queue->Put(Value("queued"));

  ReceiveData::StopProgress progress;
  queue->spoolAtStop(std::chrono::steady_clock::now(), progress);
  EXPECT_EQ(progress.values, 4);
  EXPECT_EQ(progress.spooled, 4);
  EXPECT_EQ(Spooled(kDir), (std::vector<std::string>{"sending", "sending", "sending", "queued"}));
  closed.unlock();
  sender.join();
}

TEST_F(JournalTest, ASettledPartIsCopiedAwayWhileValuesStayUnsettled) {
  // A backlog that never empties: one value always waits in the queue, so
  // the file is never cut; it still stays near its compaction size.
  auto queue = Queue([](const MetricBatch&) -> Result<> { return {}; });
  const int64_t recordBytes = static_cast<int64_t>(Record("backlog").size());
  queue->Put(Value("backlog"));
  const int64_t rounds = 2 * Journal::kCompactBytes / recordBytes;
  for (int64_t i = 0; i < rounds; ++i) {
    queue->Put(Value("backlog"));
    queue->consumeOne(1000);
    queue->sendData();
    ASSERT_LE(static_cast<int64_t>(fs::file_size(kDir + "/journal")), Journal::kCompactBytes + 64 * recordBytes);
  }
  queue.release();
  auto restarted = Journal::Open(kDir, "");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(Spooled(kDir), std::vector<std::string>{"backlog"});
}

// A server that refuses any batch holding the metric "bad" for its content.
Result<> RefuseBad(const MetricBatch& batch, std::vector<size_t>& calls) {
  calls.push_back(batch.size());
  for (const MetricValue& value : batch) {
    if (value.metric() == "bad") return std::unexpected(Error("rpc error: code = InvalidArgument", 3));
  }
  return {};
}

TEST_F(JournalTest, ARefusedValueHoldsBackNoOther) {
  std::vector<size_t> calls;
  std::vector<std::string> delivered;
  auto queue = Queue([&](const MetricBatch& batch) -> Result<> {
    auto answer = RefuseBad(batch, calls);
    if (answer) {
      for (const MetricValue& value : batch) delivered.push_back(value.metric());
    }
    return answer;
  });
  for (int i = 0; i < 16; ++i) queue->Put(Value(i == 5 ? "bad" : "good" + std::to_string(i)));
  for (int i = 0; i < 16; ++i) queue->consumeOne(1000);
  queue->sendData();

  EXPECT_EQ(delivered.size(), 15u);
  EXPECT_THAT(Spooled(kDir), IsEmpty());  // nothing waits for a retry
  EXPECT_EQ(define::RejectedNum, 1);
  std::ifstream rejected(kDir + "/rejected");
  std::string line;
  ASSERT_TRUE(std::getline(rejected, line));
  EXPECT_EQ(line + "\n", Record("bad"));
  // The whole batch, then halves down to the value: 1 + 2 * log2(16) calls.
  EXPECT_EQ(calls.size(), 9u);
  EXPECT_EQ(JournalText(), "");
}

TEST_F(JournalTest, HalvingIsBoundedAndLeavesTheRestToTheUsualPath) {
  struct Case {
    std::string name;
    int code;  // of every answer after the first refusal
    bool someRejected;
  };
  for (const Case& test : {Case{"every value refused: the calls are bounded", 3, true},
                           Case{"an outage after the first refusal", 14, false}}) {
    SCOPED_TRACE(test.name);
    SetUp();
    MetricBatch batch;
    for (int i = 0; i < 1000; ++i) batch.AddAllocated(Value("v").release());
    int calls = 0;
    const bool done = DeliverByHalves(
        batch, Error("refused", 3),
        [&](MetricBatch&) -> Result<> {
          ++calls;
          return std::unexpected(Error("no", test.code));
        },
        kDir);
    EXPECT_FALSE(done);
    EXPECT_LE(calls, kMaxRefusalCalls);
    // Nothing lost: what was not rejected alone is left for a retry.
    EXPECT_EQ(batch.size() + define::RejectedNum, 1000);
    EXPECT_EQ(define::RejectedNum > 0, test.someRejected);
  }
}

TEST(SendFailureTest, CodesAreToldApart) {
  struct Case {
    Error error;
    SendFailure kind;
  };
  for (const Case& c : {Case{Error("no address"), SendFailure::kOutage}, Case{Error("x", 14), SendFailure::kOutage},
                        Case{Error("x", 4), SendFailure::kOutage}, Case{Error("overloaded", 8), SendFailure::kOutage},
                        Case{Error("Received message larger than max (5 vs. 4)", 8), SendFailure::kContent},
                        Case{Error("x", 3), SendFailure::kContent}, Case{Error("x", 11), SendFailure::kContent},
                        Case{Error("x", 7), SendFailure::kAccess}, Case{Error("x", 16), SendFailure::kAccess}}) {
    SCOPED_TRACE(c.error.text() + " " + std::to_string(c.error.code()));
    EXPECT_EQ(ClassifyFailure(c.error), c.kind);
  }
}

}  // namespace
}  // namespace agent::cache
