// How the receive queue and the spool refillers hand a batch to the transfer
// servers. Start-up installs the transfer client; tests install fakes.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "define/metric_value.h"

namespace agent::cache {

struct Senders {
  // Main path: the batch and the attempt number (0 for a first attempt).
  std::function<Result<>(MetricBatch&, int)> update;
  // Gray path.
  std::function<Result<>(MetricBatch&)> updateGray;
};

// Not synchronised: called before the tasks that send start.
void SetSenders(Senders senders);
const Senders& CurrentSenders();

// What a failed send says about its batch, by the server's status code.
enum class SendFailure {
  kOutage,   // no answer, a deadline, a reset, an overload: try again later
  kAccess,   // the token or the host is not let in: try again once an operator fixed it
  kContent,  // the server refused the batch for what it holds: sending it again changes nothing
};
SendFailure ClassifyFailure(const Error& error);

// Delivers a batch that the server refused for its content (`refusal`): the batch is sent
// again in halves, a half refused for its content is halved again, down to
// single values, and a value refused alone goes to the rejected file of `dir`.
// A batch costs at most kMaxRefusalCalls calls this way. What is left when
// they are spent, and what fails for another reason (the server went away
// meanwhile), stays in `batch` for the usual retry and spool, which halve it
// again when it is refused again; true when nothing is left.
inline constexpr int kMaxRefusalCalls = 64;
bool DeliverByHalves(MetricBatch& batch, const Error& refusal, const std::function<Result<>(MetricBatch&)>& send,
                     const std::string& dir);

// The attempts at one batch, as both the queue consumer and the spool refill
// make them: `attempt(n)` for n = 0, 1, 2 until one returns true; before each
// retry the retry is counted in `retries` and `pause(bound)` waits a random
// whole number of seconds below `bound`, 5 before the second attempt and 30
// before the third. True once an attempt returned true.
bool AttemptWithRetries(std::atomic<int64_t>& retries, const std::function<void(int64_t bound)>& pause,
                        const std::function<bool(int attempt)>& attempt);

// Failures for access are logged once a minute with their count, not once
// per attempt: `failure` is the line's tag and the error of the last one.
void NoteAccessFailure(std::string_view tag, const Error& error);

}  // namespace agent::cache
