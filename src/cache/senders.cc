#include "cache/senders.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "cache/spool_writer.h"
#include "define/counters.h"
#include "talvern/log/log.h"

namespace agent::cache {
namespace {

// The gRPC status codes that the servers answer with.
constexpr int kInvalidArgument = 3;
constexpr int kResourceExhausted = 8;
constexpr int kPermissionDenied = 7;
constexpr int kOutOfRange = 11;
constexpr int kUnauthenticated = 16;

// Installed once at start-up (or by a test) before any batch is sent.
Senders& Installed() {
  static Senders senders{
      [](MetricBatch&, int) -> Result<> { return Fail("no transfer client installed"); },
      [](MetricBatch&) -> Result<> { return Fail("no transfer client installed"); },
  };
  return senders;
}

// Moves the values of `from` from `start` on to the end of `to`, in order.
void MoveTail(MetricBatch& from, int start, MetricBatch& to) {
  std::vector<MetricValue*> moved(static_cast<size_t>(from.size() - start));
  from.ExtractSubrange(start, static_cast<int>(moved.size()), moved.data());
  for (MetricValue* value : moved) to.AddAllocated(value);
}

struct Halving {
  const std::function<Result<>(MetricBatch&)>& send;
  const std::string& dir;
  int callsLeft = kMaxRefusalCalls;
  MetricBatch left;  // undelivered for another reason than its content

  // `part` was refused for its content with `error`.
  void Refused(MetricBatch& part, const Error& error) {
    if (part.size() == 1) {
      StoreRejected(part.Get(0), dir, error.text());
      ++define::RejectedNum;
      return;
    }
    MetricBatch back;
    MoveTail(part, part.size() / 2, back);
    for (MetricBatch* half : {&part, &back}) {
      if (callsLeft <= 0) {
        MoveTail(*half, 0, left);
        continue;
      }
      --callsLeft;
      auto sent = send(*half);
      if (sent) continue;
      if (ClassifyFailure(sent.error()) == SendFailure::kContent) {
        Refused(*half, sent.error());
      } else {
        MoveTail(*half, 0, left);
      }
    }
  }
};

}  // namespace

void SetSenders(Senders senders) { Installed() = std::move(senders); }

const Senders& CurrentSenders() { return Installed(); }

SendFailure ClassifyFailure(const Error& error) {
  switch (error.code()) {
    case kInvalidArgument:
    case kOutOfRange: return SendFailure::kContent;
    case kResourceExhausted:
      // Also an overload; a message over the server's limit says so in its text.
      return error.text().find("larger than") != std::string::npos ? SendFailure::kContent : SendFailure::kOutage;
    case kPermissionDenied:
    case kUnauthenticated: return SendFailure::kAccess;
    default: return SendFailure::kOutage;
  }
}

bool DeliverByHalves(MetricBatch& batch, const Error& refusal, const std::function<Result<>(MetricBatch&)>& send,
                     const std::string& dir) {
  Halving halving{send, dir, kMaxRefusalCalls, MetricBatch()};
  halving.Refused(batch, refusal);
  batch.Clear();
  MoveTail(halving.left, 0, batch);
  return batch.empty();
}

void NoteAccessFailure(std::string_view tag, const Error& error) {
  static std::mutex mu;
  static int64_t count = 0;
  static std::chrono::steady_clock::time_point lastLine{};
  std::lock_guard lock(mu);
  ++count;
  const auto now = std::chrono::steady_clock::now();
  if (lastLine != std::chrono::steady_clock::time_point{} && now - lastLine < std::chrono::minutes(1)) return;
  log::ERRORF("{} the transfer servers refuse the agent's access: {} failed sends since the last line, the last: {}\n",
              tag, count, error);
  count = 0;
  lastLine = now;
}

bool AttemptWithRetries(std::atomic<int64_t>& retries, const std::function<void(int64_t bound)>& pause,
                        const std::function<bool(int attempt)>& attempt) {
  // The pause bound in seconds before each attempt (none before the first).
  constexpr int64_t kPauseBound[] = {0, 5, 30};
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      ++retries;
      pause(kPauseBound[n]);
    }
    if (attempt(n)) return true;
  }
  return false;
}

}  // namespace agent::cache
