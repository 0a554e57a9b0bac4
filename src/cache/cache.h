// The receive queue and batching: collector groups put values on a bounded
// queue, one consumer moves them into the current batch, and the batch is sent
// to the transfer servers when it is full or when the packaging timer fires.
// A batch that cannot be delivered goes to the spool; after a run of total
// failure a back-off window sends batches straight to the spool for a while.
//
// A value travels as one heap object from the collector to the batch: the
// queue holds the pointer, the batch adopts it, and the senders and the spool
// writer see the batch by reference.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/journal.h"
#include "common/task.h"
#include "define/counters.h"
#include "define/metric_value.h"

namespace agent::cache {

using define::Counter;

// Sends since the last back-off evaluation.
inline Counter ReqCount{0};
// Batches delivered and attempts failed since the last evaluation, per path.
inline Counter SuccessCount{0};
inline Counter FailedCount{0};
inline Counter SuccessCountGray{0};
inline Counter FailedCountGray{0};
// Back-off windows: length in seconds and start in Unix seconds (0 and 0 when none).
inline Counter SleepTime{0};
inline Counter StartSleepTime{0};
inline Counter SleepTimeGray{0};
inline Counter StartSleepTimeGray{0};

class ReceiveData {
 public:
  // What the sending side reads from the outside world; tests replace them.
  struct Hooks {
    std::function<int64_t()> nowSeconds;                                // Unix seconds
    std::function<void(int64_t bound)> randomPause;                     // sleeps 0 to bound-1 seconds
    std::function<bool(const MetricBatch&, const std::string&)> store;  // spool hand-off; false: not kept
  };
  static Hooks DefaultHooks();

  // A queue of `queueLen` values; 0 holds nothing, so a put waits until the
  // consumer has taken its value. With a journal, every value put is in it
  // before the consumer can take it, and is settled there once its batch was
  // delivered or spooled (or the value dropped). The packaging timer keeps
  // its ticks on `clock`.
  explicit ReceiveData(int64_t queueLen, Hooks hooks = DefaultHooks(), std::unique_ptr<Journal> journal = nullptr,
                       common::TickClock& clock = common::SteadyClock());

  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // Appends a value at the tail of the queue, waiting while the queue is full.
  void Put(std::unique_ptr<MetricValue> value);
  // Appends `values` in order, as Put does one by one, but wakes the consumer
  // once for the lot instead of once per value (or each time the queue fills).
  void PutAll(std::vector<std::unique_ptr<MetricValue>> values);

  // The value at the head (waiting while the queue is empty), and how many
  // values the queue holds the moment after: producers that were waiting for
  // room count as already in, since one of them refills the slot at once.
  struct Taken {
    std::unique_ptr<MetricValue> value;
    int64_t held = 0;
  };
  Taken Take();

  // Values waiting in the queue, producers waiting for room not included.
  int64_t QueueLength() const;
  // Whether the consumer is asleep waiting for values or its tick.
  bool ConsumerWaiting() const {
    std::lock_guard lock(queueMu_);
    return takersWaiting_ > 0;
  }

  // Starts the consumer task; `queueLen` is the length limit of its drop rule.
  void StoreMetricValue(int64_t queueLen);
  // One pass of the consumer: takes a value and batches it, sending a full
  // batch, or drops it when the queue is full again; then runs the packaging
  // timer's tick if one is due. Without a timer it waits for a value.
  void consumeOne(int64_t queueLen);

  // Starts the packaging timer: every `periodSeconds`, the first one period
  // from now, a non-empty batch is sent. The consumer's thread keeps the
  // timer and, while it runs, sleeps until the tick unless a put leaves enough
  // values queued to fill the batch: a collector pass costs the consumer no
  // wake-up of its own. A tick within kTickSlack of values that the consumer
  // just batched is run at once, with those values in the batch. Missed ticks
  // are not made up.
  void PackageDataTimer(int64_t periodSeconds);
  static constexpr std::chrono::milliseconds kTickSlack{10};

  // Sends the current batch on the main and the gray path, spools what is not
  // delivered, clears the batch, then evaluates the back-off.
  void sendData();

  // The number of values in the current batch, read without the batch mutex.
  int64_t BatchLength() const { return itemCount_.load(); }

  // At stop: the consumer takes nothing more, and every value in memory goes
  // to the spool of each path, as one batch. With a complete journal that is
  // what the journal holds, the batch of a send in progress included.
  // Otherwise the values still queued and the current batch: the stop waits
  // for the batch mutex until `lockDeadline` (a send may hold it), and a batch
  // that stays in a send is not written. Progress is counted in `progress`.
  struct StopProgress {
    std::atomic<int64_t> values{0};   // values in memory that were found
    std::atomic<int64_t> spooled{0};  // of those, written to every spool
  };
  void spoolAtStop(std::chrono::steady_clock::time_point lockDeadline, StopProgress& progress);

 private:
  // Blocks, the lock held, until the queue has fewer than `room` values.
  void waitForRoom(std::unique_lock<std::mutex>& lock, size_t room);
  // What tells the main path and the gray path apart.
  struct SendPath {
    std::function<Result<>(MetricBatch&, int attempt)> send;
    Counter& retries;
    Counter& success;
    Counter& failed;
    Counter& windowStart;
    Counter& windowLength;
    const char* failure;  // the line logged after a failed attempt
    std::string dir;      // the spool directory
  };
  // Up to three attempts; a batch refused for its content is delivered by
  // halves (DeliverByHalves). The values left undelivered, in `rest` when the
  // halving left some, else in the batch; nullptr once all are delivered.
  const MetricBatch* sendWithRetries(const SendPath& path, MetricBatch& rest);
  // One path's send of the batch: attempts, or the spool inside a back-off window.
  void sendPath(const SendPath& path, int64_t now);
  void sendMain(int64_t now);
  void sendGray(int64_t now);
  // Hands the batch to the spool inside a back-off window. When the spool
  // cannot keep it, the batch gets one attempt instead: the window then no
  // longer hides a server that answers again, and a delivery ends it.
  void storeInWindow(const SendPath& path);
  // Take, waiting no later than `until` when given (nothing when it passes,
  // or when the timer's schedule changes meanwhile). While it waits, a put
  // wakes it only once the queue holds `wakeAt` values.
  std::optional<Taken> takeUntil(std::optional<std::chrono::steady_clock::time_point> until, size_t wakeAt);
  // Whether a put that leaves the queue as it is now wakes the waiting consumer.
  bool wakesConsumer() const { return takersWaiting_ > 0 && queue_.size() >= wakeAt_; }
  // The consumer's rule for one taken value.
  void batchOne(Taken taken, int64_t queueLen);
  // The timer's tick, when one is due (within kTickSlack when values were
  // just batched): the values queued by now join the batch, then a non-empty
  // batch is sent.
  void tickIfDue(int64_t queueLen, bool afterValues);
  // Stops the consumer's takes; the values queued until now, oldest first.
  std::deque<std::unique_ptr<MetricValue>> StopTaking();
  // Counts one taken value as batched or dropped.
  void countHandled() { handled_.fetch_add(1); }
  // Tells the journal that the values handled up to `handled` are settled.
  void settleUpTo(uint64_t handled);
  // The stop's spooling from memory, without the journal.
  void spoolMemoryAtStop(std::chrono::steady_clock::time_point lockDeadline, StopProgress& progress);

  const int64_t capacity_;
  const Hooks hooks_;
  const std::unique_ptr<Journal> journal_;
  // Values the consumer batched or dropped, and of those the ones settled in
  // the journal: the consumer's own counts (atomic for tests that send from
  // another thread).
  std::atomic<uint64_t> handled_{0};
  std::atomic<uint64_t> settled_{0};

  // The queue, under its own lock (never held together with the batch mutex).
  mutable std::mutex queueMu_;
  std::condition_variable nonEmpty_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<MetricValue>> queue_;
  int64_t waitingForRoom_ = 0;
  int64_t takersWaiting_ = 0;
  size_t wakeAt_ = 1;      // the queue length at which a put wakes the waiting consumer
  uint64_t putCount_ = 0;  // with capacity 0, a put waits until the take count reaches its own number
  uint64_t takenCount_ = 0;
  bool stopping_ = false;  // at stop: Take waits for good
  // The packaging timer (none until PackageDataTimer), kept by the consumer.
  common::TickClock& clock_;
  std::chrono::steady_clock::duration tickPeriod_{0};
  std::optional<std::chrono::steady_clock::time_point> nextTick_;
  uint64_t timerSet_ = 0;            // counts PackageDataTimer calls: a waiting consumer looks again
  std::atomic<bool> inHand_{false};  // the consumer holds a taken value not yet batched

  // The batch; the mutex also serialises sends. The stop waits only so long
  // for a send to end.
  std::mutex mu_;
  MetricBatch items_;
  std::atomic<int64_t> itemCount_{0};
};

// Evaluates the back-off of both paths at `now` (Unix seconds) once ten sends
// have accumulated; runs after every send.
void evaluateBackoff(int64_t now);

// Creates the process-wide receive record with a queue of `queueLen` values.
// Called once by start-up before any task puts values. With resend enabled
// and a spool directory, the record keeps its journal there, and what the
// journal of the last run still held moves to the spool first.
ReceiveData& InitReceiveDataCache(int64_t queueLen, ReceiveData::Hooks hooks = ReceiveData::DefaultHooks());
// The process-wide receive record.
ReceiveData& ReceiveDataCache();

// What the stop did with the values in memory.
struct StopSpoolCounts {
  int64_t spooled = 0;
  int64_t notWritten = 0;  // resend is off, a send held the batch, a spool failed, or the time was up
};

// At stop, with resend enabled: the values still queued and the current batch
// of the process-wide record go to the spool, within `limit`. Nothing to do
// before the record exists.
StopSpoolCounts SpoolAtStop(std::chrono::milliseconds limit);

}  // namespace agent::cache
