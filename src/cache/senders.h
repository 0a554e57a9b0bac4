// How the receive queue and the spool refillers hand a batch to the transfer
// servers. Start-up installs the transfer client; tests install fakes.
#pragma once

#include <functional>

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

}  // namespace agent::cache
