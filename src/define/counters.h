// Process-wide counters of the agent's own work, shown by the self statistics
// (the stats page and the self-metrics collector). They live here, below every
// module that writes or reads them: the collector groups (cron), the transfer
// client and its pools (grpc), the senders, spool and refillers (cache), the
// plugin runs (plugins) and the push routes (http).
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

// Spool lines that could not be read back as a record by the refill.
inline Counter UnmarshalFailedNum{0};
// Values the transfer servers refused alone.
inline Counter RejectedNum{0};
// What the spool could not keep, in values. Batches of a path without a spool
// directory (an empty resend.datadir or resend.datadirgray): dropped, logged at
// most once a minute.
inline Counter SpoolDroppedNum{0};
// Batches the spool could not take: the directory or the file could not be
// made, or a write failed (a full disk). Logged once per batch.
inline Counter SpoolFailedNum{0};
// Values of the oldest files removed to keep a directory within resend.max_bytes.
inline Counter SpoolRemovedNum{0};

// Numeric values produced by plugins.
inline Counter PluginProcesNum{0};

// Refused pushes: "/api/upload" answered 400 for any reason but its gray copy
// (and the bare-metal uploads refused for their time stamp or their
// forwarding), and "/api/upload" answered 400 because the gray copy failed.
inline Counter ThirdPartFailedNum{0};
inline Counter ThirdPartGrayFailedNum{0};

// Raises `maximum` to `value` when larger; concurrent calls never lower it.
inline void RaiseMax(Counter& maximum, int64_t value) {
  int64_t seen = maximum.load();
  while (seen < value && !maximum.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace agent::define
