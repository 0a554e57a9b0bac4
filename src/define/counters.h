// Process-wide counters of the agent's own work, shown by the self statistics
// (the stats page and the self-metrics collector). They live here, below every
// module that writes or reads them: the collector groups (cron), the transfer
// client and its pools (grpc), the senders and spool refillers (cache).
// Signed 64-bit, changed and read atomically.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::define {

using Counter = std::atomic<int64_t>;

// Collection: values produced by all groups since start.
inline Counter BuiltInProcesNum{0};
// Milliseconds from the tick to the end of the last collector, of the latest run and the longest one.
inline Counter BuiltInCurrentLatency{0};
inline Counter BuiltInMaxLatency{0};
// Unix seconds at which a group last finished putting values on the queue.
inline Counter LastUploadTime{0};

// Transfer client.
inline Counter TransferSuccessNum{0};
inline Counter TransferCurrentLatency{0};
inline Counter TransferMaxLatency{0};
inline Counter ThirdPartSuccessNum{0};
inline Counter ThirdPartCurrentLatency{0};
inline Counter ThirdPartMaxLatency{0};
inline Counter ThirdPartInvalidPoints{0};
inline Counter ThirdPartGraySuccessNum{0};
inline Counter ThirdPartGrayCurrentLatency{0};
inline Counter ThirdPartGrayMaxLatency{0};
inline Counter ThirdPartGrayInvalidPoints{0};
// Repeated send attempts of the batch senders and the spool refillers.
inline Counter TransferRetryNum{0};
inline Counter TransferGrayRetryNum{0};
// Connections dialled since start, per pool.
inline Counter TransferCreateGrpcConnections{0};
inline Counter HbsCreateGrpcConnections{0};

// Raises `maximum` to `value` when larger; concurrent calls never lower it.
inline void RaiseMax(Counter& maximum, int64_t value) {
  int64_t seen = maximum.load();
  while (seen < value && !maximum.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace agent::define
