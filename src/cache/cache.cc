#include "cache/cache.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "cache/senders.h"
#include "cache/spool_writer.h"
#include "common/console.h"
#include "common/random.h"
#include "common/task.h"
#include "config/config.h"
#include "define/counters.h"
#include "talvern/log/log.h"

namespace agent::cache {
namespace {

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool InWindow(const Counter& start, const Counter& length, int64_t now) {
  const int64_t startAt = start.load();
  const int64_t seconds = length.load();
  return startAt > 0 && seconds > 0 && now - startAt < seconds;
}

// The next back-off window: 30, 60, 120, then 300 seconds for good.
int64_t NextWindow(int64_t current) {
  if (current < 30) return 30;
  if (current < 60) return 60;
  if (current < 120) return 120;
  return 300;
}

// Outside a window: a period in which every attempt failed opens the next,
// longer window; a period with a delivered batch ends the back-off, also when
// it had no failure at all (otherwise the next outage would start at the
// longer window left over from the last one).
void EvaluatePath(Counter& failed, Counter& success, Counter& start, Counter& length, int64_t now) {
  if (now - start.load() <= length.load()) return;
  if (success.load() > 0) {
    start.store(0);
    length.store(0);
  } else if (failed.load() > 0) {
    start.store(now);
    length.store(NextWindow(length.load()));
  }
}

std::atomic<ReceiveData*> processWide{nullptr};

}  // namespace

ReceiveData::Hooks ReceiveData::DefaultHooks() {
  return Hooks{
      UnixSeconds,
      [](int64_t bound) { common::DeliveryPause(std::chrono::seconds(common::RandInt(bound))); },
      [](const MetricBatch& batch, const std::string& dir) { return startToStore(batch, dir); },
  };
}

ReceiveData::ReceiveData(int64_t queueLen, Hooks hooks, std::unique_ptr<Journal> journal, common::TickClock& clock)
    : capacity_(std::max<int64_t>(queueLen, 0)),
      hooks_(std::move(hooks)),
      journal_(std::move(journal)),
      clock_(clock) {}

void ReceiveData::waitForRoom(std::unique_lock<std::mutex>& lock, size_t room) {
  if (queue_.size() < room) return;
  // The consumer makes the room: it must be awake for that (values queued
  // earlier in the same lock hold have not woken it yet).
  if (takersWaiting_ > 0) nonEmpty_.notify_one();
  ++waitingForRoom_;
  room_.wait(lock, [&] { return queue_.size() < room; });
  --waitingForRoom_;
}

void ReceiveData::Put(std::unique_ptr<MetricValue> value) {
  const JournalRecords records = journal_ ? RecordsOf(*value) : JournalRecords();
  std::unique_lock lock(queueMu_);
  // A queue of capacity 0 lends one slot to the value being handed over.
  const auto room = static_cast<size_t>(std::max<int64_t>(capacity_, 1));
  waitForRoom(lock, room);
  if (journal_) journal_->Append(records, 0, 1);
  queue_.push_back(std::move(value));
  const uint64_t ticket = ++putCount_;
  if (capacity_ == 0) {
    if (takersWaiting_ > 0) nonEmpty_.notify_one();
    room_.wait(lock, [&] { return takenCount_ >= ticket; });
    return;
  }
  const bool wake = wakesConsumer();
  // Woken after the unlock, the consumer does not block on the lock at once.
  lock.unlock();
  if (wake) nonEmpty_.notify_one();
}

void ReceiveData::PutAll(std::vector<std::unique_ptr<MetricValue>> values) {
  if (capacity_ == 0) {  // every value is handed over on its own
    for (auto& value : values) Put(std::move(value));
    return;
  }
  const JournalRecords records = journal_ ? RecordsOf(values) : JournalRecords();
  std::unique_lock lock(queueMu_);
  const auto room = static_cast<size_t>(capacity_);
  // The journal takes the values in queue order: each run queued in one lock
  // hold is appended before the lock is let go for the consumer.
  size_t journaled = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (queue_.size() >= room) {
      if (journal_) journal_->Append(records, journaled, i);
      journaled = i;
      waitForRoom(lock, room);
    }
    queue_.push_back(std::move(values[i]));
    ++putCount_;
  }
  if (journal_) journal_->Append(records, journaled, values.size());
  const bool wake = wakesConsumer();
  lock.unlock();
  if (wake) nonEmpty_.notify_one();
}

ReceiveData::Taken ReceiveData::Take() {
  for (;;) {
    if (auto taken = takeUntil(std::nullopt, 1)) return std::move(*taken);
  }
}

std::optional<ReceiveData::Taken> ReceiveData::takeUntil(std::optional<std::chrono::steady_clock::time_point> until,
                                                         size_t wakeAt) {
  std::unique_lock lock(queueMu_);
  if (queue_.empty() || stopping_) {
    wakeAt_ = wakeAt;
    // After the stop began, for good: the stop owns what is queued.
    const uint64_t timerSet = timerSet_;
    auto ready = [&] { return (!queue_.empty() && !stopping_) || timerSet_ != timerSet; };
    ++takersWaiting_;
    if (until) {
      while (!ready() && clock_.Now() < *until) clock_.WaitUntil(nonEmpty_, lock, *until);
    } else {
      nonEmpty_.wait(lock, ready);
    }
    --takersWaiting_;
    if (queue_.empty() || stopping_) return std::nullopt;
  }
  Taken taken{std::move(queue_.front()), 0};
  queue_.pop_front();
  ++takenCount_;
  inHand_ = true;
  taken.held = std::min(static_cast<int64_t>(queue_.size()) + waitingForRoom_, capacity_);
  const bool wake = waitingForRoom_ > 0 || capacity_ == 0;
  lock.unlock();
  // With capacity 0 the producer whose value this was waits on room_ too.
  if (capacity_ == 0) {
    room_.notify_all();
  } else if (wake) {
    room_.notify_one();
  }
  return taken;
}

int64_t ReceiveData::QueueLength() const {
  std::lock_guard lock(queueMu_);
  return static_cast<int64_t>(queue_.size());
}

void ReceiveData::StoreMetricValue(int64_t queueLen) {
  common::StartTask("store_metric", [this, queueLen] {
    hooks_.randomPause(10);
    console::PrintLine("[cache][PackageDataTimer] start consumer data.");
    for (;;) consumeOne(queueLen);
  });
}

void ReceiveData::consumeOne(int64_t queueLen) {
  std::optional<std::chrono::steady_clock::time_point> until;
  {
    std::lock_guard lock(queueMu_);
    if (nextTick_) until = *nextTick_ + kTickSlack;
  }
  // With the timer running, values that cannot fill the batch wait for the
  // tick without waking the consumer: one wake-up per tick, not per pass.
  size_t wakeAt = 1;
  if (until) wakeAt = static_cast<size_t>(std::max<int64_t>(config::Config()->package.size - BatchLength(), 1));
  std::optional<Taken> taken = takeUntil(until, wakeAt);
  if (taken) batchOne(std::move(*taken), queueLen);
  tickIfDue(queueLen, taken.has_value());
}

void ReceiveData::batchOne(Taken taken, int64_t queueLen) {
  if (taken.held >= queueLen) {
    countHandled();
    inHand_ = false;
    log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
    // With nothing batched before it, nothing older waits for a send.
    if (BatchLength() == 0) settleUpTo(handled_.load());
    return;
  }
  {
    std::lock_guard lock(mu_);
    items_.AddAllocated(taken.value.release());
    itemCount_.store(items_.size());
    countHandled();
    inHand_ = false;
  }
  if (BatchLength() >= config::Config()->package.size) sendData();
}

void ReceiveData::PackageDataTimer(int64_t periodSeconds) {
  {
    std::lock_guard lock(queueMu_);
    tickPeriod_ = std::chrono::seconds(periodSeconds);
    nextTick_ = clock_.Now() + tickPeriod_;
    ++timerSet_;
  }
  nonEmpty_.notify_all();
}

void ReceiveData::tickIfDue(int64_t queueLen, bool afterValues) {
  const auto now = clock_.Now();
  size_t queued = 0;
  {
    std::lock_guard lock(queueMu_);
    if (!nextTick_ || now < *nextTick_ - (afterValues ? kTickSlack : std::chrono::milliseconds(0))) return;
    // Consume the due tick and drop every other one that is already late.
    const auto late = now > *nextTick_ ? (now - *nextTick_) / tickPeriod_ : 0;
    *nextTick_ += tickPeriod_ * (late + 1);
    queued = queue_.size();
  }
  // What is queued now goes with this tick: the rest of a collector pass
  // whose first value woke the consumer. Values put meanwhile wait.
  for (; queued > 0; --queued) {
    std::optional<Taken> more = takeUntil(now, 1);
    if (!more) break;
    batchOne(std::move(*more), queueLen);
  }
  if (BatchLength() > 0) sendData();
}

void ReceiveData::sendData() {
  int64_t now = 0;
  uint64_t handled = 0;
  {
    std::lock_guard lock(mu_);
    // The length was read before locking: the stop may have taken the batch
    // since.
    if (items_.empty()) return;
    // Every value handled by now is in this batch or was dropped.
    handled = handled_.load();
    now = hooks_.nowSeconds();
    ++ReqCount;
    sendMain(now);
    sendGray(now);
    items_ = MetricBatch();
    itemCount_.store(0);
  }
  settleUpTo(handled);
  evaluateBackoff(now);
}

void ReceiveData::settleUpTo(uint64_t handled) {
  const uint64_t before = settled_.load();
  if (!journal_ || handled <= before) return;
  settled_.store(handled);
  journal_->Settle(handled - before);
}

const MetricBatch* ReceiveData::sendWithRetries(const SendPath& path, MetricBatch& rest) {
  MetricBatch* batch = &items_;
  const bool delivered = AttemptWithRetries(path.retries, hooks_.randomPause, [&](int attempt) {
    auto sent = path.send(*batch, attempt);
    if (sent) {
      ++path.success;
      return true;
    }
    ++path.failed;
    switch (ClassifyFailure(sent.error())) {
      case SendFailure::kContent:
        if (batch == &items_) {
          // The other path still sends the whole batch.
          rest = items_;
          batch = &rest;
        }
        if (DeliverByHalves(
                *batch, sent.error(), [&](MetricBatch& part) { return path.send(part, 1); }, path.dir)) {
          ++path.success;
          return true;
        }
        break;
      case SendFailure::kAccess: NoteAccessFailure("[cache][sendData]", sent.error()); return false;
      case SendFailure::kOutage: break;
    }
    log::ERROR(path.failure, attempt);
    return false;
  });
  return delivered ? nullptr : batch;
}

void ReceiveData::storeInWindow(const SendPath& path) {
  if (hooks_.store(items_, path.dir)) return;
  if (!path.send(items_, 0)) return;
  ++path.success;
  path.windowStart.store(0);
  path.windowLength.store(0);
}

void ReceiveData::sendPath(const SendPath& path, int64_t now) {
  if (InWindow(path.windowStart, path.windowLength, now)) {
    storeInWindow(path);
    return;
  }
  MetricBatch rest;
  const MetricBatch* undelivered = sendWithRetries(path, rest);
  if (undelivered != nullptr && config::Config()->resend.enabled) hooks_.store(*undelivered, path.dir);
}

void ReceiveData::sendMain(int64_t now) {
  sendPath({[](MetricBatch& batch, int attempt) { return CurrentSenders().update(batch, attempt); },
            define::TransferRetryNum, SuccessCount, FailedCount, StartSleepTime, SleepTime,
            "[cache][sendData] ReceiveData， sender to transfer failed, retry ", config::Config()->resend.datadir},
           now);
}

void ReceiveData::sendGray(int64_t now) {
  if (InWindow(StartSleepTimeGray, SleepTimeGray, now)) {
    console::PrintLine(fmt::format("===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, sleep time: {}",
                                   ReqCount.load(), SuccessCountGray.load(), FailedCountGray.load(),
                                   StartSleepTimeGray.load(), SleepTimeGray.load()));
  } else if (config::Config()->transfer.gray.empty()) {
    return;
  }
  sendPath({[](MetricBatch& batch, int) { return CurrentSenders().updateGray(batch); }, define::TransferGrayRetryNum,
            SuccessCountGray, FailedCountGray, StartSleepTimeGray, SleepTimeGray,
            "[grpc][sendData] sender to transfer gray failed, retry ", config::Config()->resend.datadirgray},
           now);
}

std::deque<std::unique_ptr<MetricValue>> ReceiveData::StopTaking() {
  std::lock_guard lock(queueMu_);
  stopping_ = true;
  auto queued = std::move(queue_);
  queue_.clear();
  return queued;
}

void ReceiveData::spoolAtStop(std::chrono::steady_clock::time_point lockDeadline, StopProgress& progress) {
  if (journal_ && journal_->Complete()) {
    // Everything in memory is in the journal: the queue, the batch, and the
    // batch of a send that is still retrying.
    StopTaking();
    auto spooled = journal_->SpoolAtStop();
    if (spooled) {
      progress.values += *spooled;
      progress.spooled += *spooled;
      return;
    }
    log::ERRORF("[cache][journal] stop: {}; the values in memory go to the spool instead\n", spooled.error());
  }
  spoolMemoryAtStop(lockDeadline, progress);
}

void ReceiveData::spoolMemoryAtStop(std::chrono::steady_clock::time_point lockDeadline, StopProgress& progress) {
  std::deque<std::unique_ptr<MetricValue>> queued = StopTaking();
  progress.values += static_cast<int64_t>(queued.size());
  // A value the consumer took just before is batched in a moment, and a send
  // in progress releases the batch when it ends. (A poll rather than a timed
  // lock: ThreadSanitizer does not see locks taken on the steady clock.)
  std::unique_lock lock(mu_, std::defer_lock);
  while ((inHand_.load() || !lock.try_lock()) && std::chrono::steady_clock::now() < lockDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // clock-exempt: a poll within the stop
  }
  if (!lock.owns_lock()) (void)lock.try_lock();  // past the deadline: the batch as it stands, if free
  MetricBatch batch;
  if (lock.owns_lock()) {
    batch.Swap(&items_);
    itemCount_.store(0);
  } else {
    // A send holds the batch past the deadline: those values are not written.
    progress.values += BatchLength();
  }
  progress.values += batch.size();
  for (auto& value : queued) batch.AddAllocated(value.release());
  if (batch.empty()) return;

  const auto config = config::Config();
  bool stored = hooks_.store(batch, config->resend.datadir);
  if (!config->transfer.gray.empty()) stored = hooks_.store(batch, config->resend.datadirgray) && stored;
  if (stored) progress.spooled += batch.size();
}

StopSpoolCounts SpoolAtStop(std::chrono::milliseconds limit) {
  ReceiveData* record = processWide.load();
  if (record == nullptr) return {};
  if (!config::Config()->resend.enabled) return {0, record->QueueLength() + record->BatchLength()};

  // The writing runs on a task of its own, so that a spool that hangs (a
  // stuck mount) cannot hold the stop beyond `limit`.
  struct Shared {
    ReceiveData::StopProgress progress;
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  const auto start = std::chrono::steady_clock::now();
  const auto lockDeadline = start + limit / 2;
  common::StartTask("stop_spool", [record, shared, lockDeadline] {
    record->spoolAtStop(lockDeadline, shared->progress);
    std::lock_guard lock(shared->mu);
    shared->finished = true;
    shared->done.notify_all();
  });
  {
    std::unique_lock lock(shared->mu);
    shared->done.wait_until(lock, start + limit, [&] { return shared->finished; });
  }
  const int64_t spooled = shared->progress.spooled.load();
  return {spooled, shared->progress.values.load() - spooled};
}

void evaluateBackoff(int64_t now) {
  if (ReqCount.load() < 10) return;
  EvaluatePath(FailedCount, SuccessCount, StartSleepTime, SleepTime, now);
  EvaluatePath(FailedCountGray, SuccessCountGray, StartSleepTimeGray, SleepTimeGray, now);
  ReqCount.store(0);
  SuccessCount.store(0);
  FailedCount.store(0);
  SuccessCountGray.store(0);
  FailedCountGray.store(0);
}

ReceiveData& InitReceiveDataCache(int64_t queueLen, ReceiveData::Hooks hooks) {
  std::unique_ptr<Journal> journal;
  const auto config = config::Config();
  if (config->resend.enabled && !config->resend.datadir.empty()) {
    const std::string gray = config->transfer.gray.empty() ? "" : config->resend.datadirgray;
    if (auto opened = Journal::Open(config->resend.datadir, gray)) {
      journal = std::move(*opened);
    } else {
      log::ERRORF("[cache][journal] {}; values in memory are not journaled\n", opened.error());
    }
  }
  // Never freed: the tasks that use it run until the process ends.
  auto* record = new ReceiveData(queueLen, std::move(hooks), std::move(journal));
  processWide.store(record);
  return *record;
}

ReceiveData& ReceiveDataCache() { return *processWide.load(); }

}  // namespace agent::cache
