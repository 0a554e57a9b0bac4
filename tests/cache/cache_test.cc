#include "cache/cache.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/senders.h"
#include "config/config.h"
#include "define/counters.h"
#include "support/manual_clock.h"
#include "talvern/log/log.h"

namespace agent::cache {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr int64_t kStart = 1'700'000'000;

// Everything the queue does to the outside world, recorded. Shared with the
// hooks and senders, which may outlive a test inside a leaked queue's tasks.
struct World {
  struct Send {
    bool gray;
    int attempt;
    std::vector<const MetricValue*> values;
  };

  std::mutex mu;
  std::condition_variable changed;
  std::vector<Send> sends;
  std::vector<std::pair<std::string, size_t>> stores;  // directory, batch size
  std::vector<int64_t> pauseBounds;
  int64_t now = kStart;
  int mainFailures = 0;  // attempts that fail before the main path succeeds; -1: always
  int grayFailures = 0;
  bool spoolKeeps = true;  // false: the spool takes no batch (a full disk)

  bool Record(bool gray, int attempt, const MetricBatch& batch) {
    std::lock_guard lock(mu);
    sends.push_back({gray, attempt, {batch.pointer_begin(), batch.pointer_end()}});
    changed.notify_all();
    int& failures = gray ? grayFailures : mainFailures;
    if (failures == 0) return true;
    if (failures > 0) --failures;
    return false;
  }

  bool WaitForSends(size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 5s, [&] { return sends.size() >= n; });
  }

  size_t Attempts(bool gray) {
    std::lock_guard lock(mu);
    return std::count_if(sends.begin(), sends.end(), [&](const Send& s) { return s.gray == gray; });
  }
};

class ReceiveDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cache_queue_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    log::InitLogger(dir_.string(), "queue_", ".log", 50, "DEBUG");

    for (Counter* c :
         {&ReqCount, &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray, &SleepTime, &StartSleepTime,
          &SleepTimeGray, &StartSleepTimeGray, &define::TransferRetryNum, &define::TransferGrayRetryNum}) {
      c->store(0);
    }
    Configure([](config::GlobalConfig&) {});

    SetSenders({
        [world = world_](MetricBatch& batch, int attempt) -> Result<> {
          if (world->Record(false, attempt, batch)) return {};
          return Fail("main down");
        },
        [world = world_](MetricBatch& batch) -> Result<> {
          if (world->Record(true, 0, batch)) return {};
          return Fail("gray down");
        },
    });
  }

  void TearDown() override {
    log::Flush();
    fs::remove_all(dir_);
  }

  void Configure(const std::function<void(config::GlobalConfig&)>& change) {
    config::GlobalConfig record;
    record.package.size = 100;
    record.resend.enabled = true;
    record.resend.datadir = "spool";
    record.resend.datadirgray = "spool_gray";
    change(record);
    config::SetConfig(record);
  }

  ReceiveData::Hooks Hooks() const {
    return {
        [world = world_] {
          std::lock_guard lock(world->mu);
          return world->now;
        },
        [world = world_](int64_t bound) {
          std::lock_guard lock(world->mu);
          world->pauseBounds.push_back(bound);
        },
        [world = world_](const MetricBatch& batch, const std::string& dir) {
          std::lock_guard lock(world->mu);
          world->stores.emplace_back(dir, batch.size());
          return world->spoolKeeps;
        },
    };
  }

  // Puts a new value named `metric` and returns where it lives.
  static const MetricValue* PutValue(ReceiveData& queue, const std::string& metric) {
    auto value = std::make_unique<MetricValue>();
    value->set_metric(metric);
    const MetricValue* where = value.get();
    queue.Put(std::move(value));
    return where;
  }

  // Sends one batch of one value at `now`.
  void SendAt(ReceiveData& queue, int64_t now) {
    world_->now = now;
    PutValue(queue, "m");
    queue.consumeOne(10);
    queue.sendData();
  }

  std::string FileLog() const {
    log::Flush();
    std::stringstream text;
    for (const auto& entry : fs::directory_iterator(dir_)) text << std::ifstream(entry.path()).rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::shared_ptr<World> world_ = std::make_shared<World>();
};

TEST_F(ReceiveDataTest, ConsumerSendsWhenTheBatchReachesPackageSize) {
  struct Case {
    int64_t packageSize;
    int values;
    std::vector<size_t> batchSizes;
    int64_t left;
  };
  for (const Case& c : {Case{1, 3, {1, 1, 1}, 0}, Case{0, 3, {1, 1, 1}, 0}, Case{3, 3, {3}, 0}, Case{3, 2, {}, 2}}) {
    SCOPED_TRACE(c.packageSize);
    world_->sends.clear();
    Configure([&](config::GlobalConfig& r) { r.package.size = c.packageSize; });
    ReceiveData queue(10, Hooks());
    std::vector<const MetricValue*> put;
    for (int i = 0; i < c.values; ++i) put.push_back(PutValue(queue, "m" + std::to_string(i)));
    for (int i = 0; i < c.values; ++i) queue.consumeOne(10);

    std::vector<size_t> sizes;
    std::vector<const MetricValue*> sent;
    for (const auto& send : world_->sends) {
      sizes.push_back(send.values.size());
      sent.insert(sent.end(), send.values.begin(), send.values.end());
      EXPECT_EQ(send.attempt, 0);
    }
    EXPECT_EQ(sizes, c.batchSizes);
    EXPECT_EQ(queue.BatchLength(), c.left);
    // The very objects that were put, in order: nothing is copied on the way.
    if (c.left == 0) {
      EXPECT_EQ(sent, put);
    }
  }
}

TEST_F(ReceiveDataTest, PutAllQueuesInOrderAndWaitsForRoom) {
  // More values than the queue holds: the producer waits for the consumer,
  // and on a queue of length 0 each value is handed over on its own.
  for (int64_t queueLen : {2, 0}) {
    SCOPED_TRACE(queueLen);
    world_->sends.clear();
    Configure([](config::GlobalConfig& r) { r.package.size = 5; });
    ReceiveData queue(queueLen, Hooks());
    std::vector<std::unique_ptr<MetricValue>> values;
    std::vector<const MetricValue*> put;
    for (int i = 0; i < 5; ++i) {
      values.push_back(std::make_unique<MetricValue>());
      put.push_back(values.back().get());
    }
    std::thread producer([&] { queue.PutAll(std::move(values)); });
    // A drop limit above the queue length: every value taken is batched.
    for (int i = 0; i < 5; ++i) queue.consumeOne(10);
    producer.join();

    ASSERT_EQ(world_->sends.size(), 1u);
    EXPECT_EQ(world_->sends[0].values, put);
  }
}

TEST_F(ReceiveDataTest, QueueOfLengthZeroDropsEveryValueTaken) {
  ReceiveData queue(0, Hooks());
  // Each put waits until the consumer has taken its value.
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) PutValue(queue, "m");
  });
  for (int i = 0; i < 3; ++i) queue.consumeOne(0);
  producer.join();

  EXPECT_EQ(queue.BatchLength(), 0);
  EXPECT_TRUE(world_->sends.empty());
  const std::string text = FileLog();
  int lines = 0;
  for (size_t at = 0;
       (at = text.find("[ERROR][cache][StoreMetricValue] receiveQueue len exceed!\n", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 3) << text;
}

TEST_F(ReceiveDataTest, ConsumerAndTimerTasksSendBatches) {
  Configure([](config::GlobalConfig& r) { r.package.size = 2; });
  // The tasks never end, so their queue and its clock are never freed.
  auto* clock = new testing_::ManualClock;
  auto* queue = new ReceiveData(10, Hooks(), nullptr, *clock);
  ::testing::internal::CaptureStdout();
  queue->StoreMetricValue(10);
  queue->PackageDataTimer(1);
  for (int i = 0; i < 3; ++i) PutValue(*queue, "m");

  // Two values fill a batch at once; the third waits for the timer.
  ASSERT_TRUE(world_->WaitForSends(1));
  ASSERT_TRUE(clock->AwaitIdle(1));
  EXPECT_EQ(world_->Attempts(false), 1u);
  clock->Advance(1s + ReceiveData::kTickSlack);
  ASSERT_TRUE(world_->WaitForSends(2));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(world_->sends[0].values.size(), 2u);
  EXPECT_EQ(world_->sends[1].values.size(), 1u);
  EXPECT_EQ(out, "[cache][PackageDataTimer] start consumer data.\n");
}

TEST_F(ReceiveDataTest, ValuesShortOfABatchWaitForTheTickWithoutWakingTheConsumer) {
  Configure([](config::GlobalConfig& r) { r.package.size = 3; });
  // The consumer task never ends, so its queue and clock are never freed.
  auto* clock = new testing_::ManualClock;
  auto* queue = new ReceiveData(10, Hooks(), nullptr, *clock);
  queue->PackageDataTimer(3600);
  queue->StoreMetricValue(10);
  ASSERT_TRUE(clock->AwaitIdle(1));
  ASSERT_TRUE(queue->ConsumerWaiting());
  PutValue(*queue, "a");
  PutValue(*queue, "b");
  // Asleep until the tick, the consumer leaves them queued.
  ASSERT_TRUE(clock->AwaitIdle(1));
  EXPECT_EQ(queue->QueueLength(), 2);
  EXPECT_EQ(queue->BatchLength(), 0);

  // The put that makes a whole batch wakes it.
  PutValue(*queue, "c");
  ASSERT_TRUE(world_->WaitForSends(1));
  EXPECT_EQ(world_->sends[0].values.size(), 3u);
}

TEST_F(ReceiveDataTest, ATickNearACollectorPassSendsTheWholePassInOneWakeUp) {
  Configure([](config::GlobalConfig& r) { r.package.size = 1000; });
  testing_::ManualClock clock;
  ReceiveData queue(100, Hooks(), nullptr, clock);
  queue.PackageDataTimer(1);
  // A pass of five values lands just inside the slack before the tick.
  clock.Advance(1s - ReceiveData::kTickSlack / 2);
  for (int i = 0; i < 5; ++i) PutValue(queue, "m" + std::to_string(i));

  // The first value wakes the consumer; the tick then takes the other four.
  queue.consumeOne(100);
  ASSERT_EQ(world_->sends.size(), 1u);
  EXPECT_EQ(world_->sends[0].values.size(), 5u);
  EXPECT_EQ(queue.QueueLength(), 0);

  // The tick was consumed: a value now waits for the next one.
  PutValue(queue, "later");
  queue.consumeOne(100);
  EXPECT_EQ(world_->sends.size(), 1u);
  EXPECT_EQ(queue.BatchLength(), 1);
}

TEST_F(ReceiveDataTest, FailedAttemptsAreRetriedThenSpooled) {
  struct Case {
    int failures;  // -1: every attempt fails
    bool resend;
    std::vector<int> attempts;
    int64_t retries;
    std::vector<std::pair<std::string, size_t>> stores;
  };
  for (const Case& c : {Case{0, true, {0}, 0, {}}, Case{1, true, {0, 1}, 1, {}},
                        Case{-1, true, {0, 1, 2}, 2, {{"spool", 1}}}, Case{-1, false, {0, 1, 2}, 2, {}}}) {
    SCOPED_TRACE(testing::Message() << c.failures << " " << c.resend);
    world_->sends.clear();
    world_->stores.clear();
    world_->pauseBounds.clear();
    world_->mainFailures = c.failures;
    define::TransferRetryNum = 0;
    SuccessCount = 0;
    FailedCount = 0;
    Configure([&](config::GlobalConfig& r) { r.resend.enabled = c.resend; });
    ReceiveData queue(10, Hooks());
    SendAt(queue, kStart);

    std::vector<int> attempts;
    for (const auto& send : world_->sends) attempts.push_back(send.attempt);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(define::TransferRetryNum, c.retries);
    std::vector<int64_t> pauseBounds{5, 30};  // before the second and the third attempt
    pauseBounds.resize(c.retries);
    EXPECT_EQ(world_->pauseBounds, pauseBounds);
    EXPECT_EQ(world_->stores, c.stores);
    EXPECT_EQ(SuccessCount, c.failures == -1 ? 0 : 1);
    EXPECT_EQ(FailedCount, c.failures == -1 ? 3 : c.failures);
    EXPECT_EQ(queue.BatchLength(), 0);
  }
  EXPECT_THAT(FileLog(), HasSubstr("[ERROR][cache][sendData] ReceiveData， sender to transfer failed, retry  2\n"));
}

TEST_F(ReceiveDataTest, BackoffWindowsGrowThenEndAfterASuccess) {
  // With resend off, failed batches are lost, but batches inside a window are still spooled.
  Configure([](config::GlobalConfig& r) { r.resend.enabled = false; });
  world_->mainFailures = -1;
  ReceiveData queue(10, Hooks());

  // Sends at `now` until ten have accumulated and the back-off is evaluated.
  auto sendUntilEvaluated = [&](int64_t now) {
    do SendAt(queue, now);
    while (ReqCount != 0);
  };

  sendUntilEvaluated(kStart);
  EXPECT_EQ(world_->sends.size(), 30u);
  EXPECT_TRUE(world_->stores.empty());
  EXPECT_EQ(SleepTime, 30);
  EXPECT_EQ(StartSleepTime, kStart);

  int64_t windowStart = kStart;
  for (int64_t expected : {60, 120, 300, 300}) {
    const int64_t window = SleepTime;
    const size_t attempts = world_->sends.size();
    const size_t stores = world_->stores.size();
    SendAt(queue, windowStart + window - 1);  // inside: spooled without an attempt
    EXPECT_EQ(world_->sends.size(), attempts);
    ASSERT_EQ(world_->stores.size(), stores + 1);
    EXPECT_EQ(world_->stores.back().first, "spool");

    windowStart += window + 1;
    sendUntilEvaluated(windowStart);
    EXPECT_EQ(SleepTime, expected);
    EXPECT_EQ(StartSleepTime, windowStart);
  }

  // One delivered batch in an evaluation period ends the back-off.
  windowStart += 301;
  world_->mainFailures = 0;
  SendAt(queue, windowStart);
  world_->mainFailures = -1;
  sendUntilEvaluated(windowStart);
  EXPECT_EQ(SleepTime, 0);
  EXPECT_EQ(StartSleepTime, 0);
  EXPECT_EQ(SleepTimeGray, 0);
}

TEST_F(ReceiveDataTest, PeriodOfOnlySuccessesEndsTheBackoff) {
  Configure([](config::GlobalConfig&) {});
  world_->mainFailures = -1;
  ReceiveData queue(10, Hooks());
  do SendAt(queue, kStart);
  while (ReqCount != 0);
  ASSERT_EQ(SleepTime, 30);

  world_->mainFailures = 0;  // the servers are back after the window
  do SendAt(queue, kStart + 31);
  while (ReqCount != 0);
  EXPECT_EQ(SleepTime, 0);
  EXPECT_EQ(StartSleepTime, 0);
}

TEST_F(ReceiveDataTest, GrayAndMainPathsFailIndependently) {
  Configure([](config::GlobalConfig& r) { r.transfer.gray = "gray-transfer"; });
  struct Case {
    int mainFailures;
    int grayFailures;
    std::vector<std::pair<std::string, size_t>> stores;
  };
  for (const Case& c : {Case{0, -1, {{"spool_gray", 1}}}, Case{-1, 0, {{"spool", 1}}}}) {
    SCOPED_TRACE(c.mainFailures);
    world_->sends.clear();
    world_->stores.clear();
    world_->mainFailures = c.mainFailures;
    world_->grayFailures = c.grayFailures;
    for (Counter* counter : {&SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray,
                             &define::TransferRetryNum, &define::TransferGrayRetryNum}) {
      counter->store(0);
    }
    ReceiveData queue(10, Hooks());
    SendAt(queue, kStart);

    const bool mainDown = c.mainFailures < 0;
    EXPECT_EQ(world_->Attempts(false), mainDown ? 3u : 1u);
    EXPECT_EQ(world_->Attempts(true), mainDown ? 1u : 3u);
    EXPECT_EQ(SuccessCount, mainDown ? 0 : 1);
    EXPECT_EQ(FailedCount, mainDown ? 3 : 0);
    EXPECT_EQ(SuccessCountGray, mainDown ? 1 : 0);
    EXPECT_EQ(FailedCountGray, mainDown ? 0 : 3);
    EXPECT_EQ(define::TransferRetryNum, mainDown ? 2 : 0);
    EXPECT_EQ(define::TransferGrayRetryNum, mainDown ? 0 : 2);
    EXPECT_EQ(world_->stores, c.stores);
  }
  EXPECT_THAT(FileLog(), HasSubstr("[ERROR][grpc][sendData] sender to transfer gray failed, retry  2\n"));
}

TEST_F(ReceiveDataTest, GrayBackoffLeavesTheMainPathSending) {
  Configure([](config::GlobalConfig& r) { r.transfer.gray = "gray-transfer"; });
  world_->grayFailures = -1;
  ReceiveData queue(10, Hooks());
  for (int i = 0; i < 10; ++i) SendAt(queue, kStart);
  EXPECT_EQ(SleepTimeGray, 30);
  EXPECT_EQ(StartSleepTimeGray, kStart);
  EXPECT_EQ(SleepTime, 0);

  world_->sends.clear();
  world_->stores.clear();
  ::testing::internal::CaptureStdout();
  SendAt(queue, kStart + 10);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            fmt::format("===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: {}, sleep time: 30\n", kStart));
  EXPECT_EQ(world_->Attempts(false), 1u);
  EXPECT_EQ(world_->Attempts(true), 0u);
  EXPECT_THAT(world_->stores, ElementsAre(std::pair<std::string, size_t>("spool_gray", 1)));
}

TEST_F(ReceiveDataTest, InAWindowABatchTheSpoolCannotKeepGetsOneAttemptThatEndsTheWindow) {
  Configure([](config::GlobalConfig& r) { r.transfer.gray = "gray-transfer"; });
  for (Counter* start : {&StartSleepTime, &StartSleepTimeGray}) start->store(kStart);
  for (Counter* length : {&SleepTime, &SleepTimeGray}) length->store(60);
  world_->spoolKeeps = false;
  world_->mainFailures = -1;
  world_->grayFailures = -1;
  ReceiveData queue(10, Hooks());
  ::testing::internal::CaptureStdout();

  // The servers are still down: one attempt per path, no retries, the window stays.
  SendAt(queue, kStart + 1);
  EXPECT_EQ(world_->Attempts(false), 1u);
  EXPECT_EQ(world_->Attempts(true), 1u);
  EXPECT_EQ(world_->pauseBounds.size(), 0u);
  EXPECT_EQ(SleepTime, 60);
  EXPECT_EQ(SleepTimeGray, 60);

  // The servers answer again: the batch is delivered and the windows end, so
  // the next batch is sent, not handed to the spool.
  world_->mainFailures = 0;
  world_->grayFailures = 0;
  SendAt(queue, kStart + 2);
  EXPECT_EQ(world_->Attempts(false), 2u);
  EXPECT_EQ(world_->Attempts(true), 2u);
  EXPECT_EQ(StartSleepTime, 0);
  EXPECT_EQ(SleepTime, 0);
  EXPECT_EQ(StartSleepTimeGray, 0);
  EXPECT_EQ(SleepTimeGray, 0);
  const size_t stores = world_->stores.size();
  SendAt(queue, kStart + 3);
  EXPECT_EQ(world_->stores.size(), stores);
  EXPECT_EQ(world_->Attempts(false), 3u);
  ::testing::internal::GetCapturedStdout();

  // While the spool keeps batches, a window makes no attempt at all.
  world_->spoolKeeps = true;
  StartSleepTime = kStart;
  SleepTime = 60;
  SendAt(queue, kStart + 4);
  EXPECT_EQ(world_->Attempts(false), 3u);
}

TEST_F(ReceiveDataTest, AtStopTheQueuedValuesAndTheBatchGoToEachSpool) {
  Configure([](config::GlobalConfig& r) { r.transfer.gray = "gray-transfer"; });
  ReceiveData queue(10, Hooks());
  for (int i = 0; i < 3; ++i) PutValue(queue, "batched");
  for (int i = 0; i < 3; ++i) queue.consumeOne(10);
  for (int i = 0; i < 2; ++i) PutValue(queue, "queued");

  ReceiveData::StopProgress progress;
  queue.spoolAtStop(std::chrono::steady_clock::now() + 1s, progress);

  EXPECT_THAT(world_->stores,
              ElementsAre(std::pair<std::string, size_t>("spool", 5), std::pair<std::string, size_t>("spool_gray", 5)));
  EXPECT_EQ(progress.values, 5);
  EXPECT_EQ(progress.spooled, 5);
  EXPECT_EQ(queue.BatchLength(), 0);
  EXPECT_EQ(queue.QueueLength(), 0);
  EXPECT_TRUE(world_->sends.empty());
}

TEST_F(ReceiveDataTest, AtStopABatchHeldByASendIsCountedNotWritten) {
  // The main servers hang until released: the send keeps the batch mutex.
  std::mutex gate;
  std::unique_lock closed(gate, std::defer_lock);
  SetSenders({
      [&gate](MetricBatch&, int) -> Result<> {
        std::lock_guard wait(gate);
        return {};
      },
      [](MetricBatch&) -> Result<> { return {}; },
  });
  ReceiveData queue(10, Hooks());
  for (int i = 0; i < 4; ++i) PutValue(queue, "batched");
  for (int i = 0; i < 4; ++i) queue.consumeOne(10);
  closed.lock();  // only now: the batch mutex is never taken while the gate is held
  std::thread sender([&] { queue.sendData(); });
  while (ReqCount == 0) std::this_thread::sleep_for(1ms);  // the send holds the batch
  PutValue(queue, "queued");

  ReceiveData::StopProgress progress;
  queue.spoolAtStop(std::chrono::steady_clock::now() + 50ms, progress);
  closed.unlock();
  sender.join();

  EXPECT_THAT(world_->stores, ElementsAre(std::pair<std::string, size_t>("spool", 1)));
  EXPECT_EQ(progress.values, 5);
  EXPECT_EQ(progress.spooled, 1);
}

}  // namespace
}  // namespace agent::cache
