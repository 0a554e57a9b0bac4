// The spool writer: batches that could not be delivered are appended to files
// named by their creation time in Unix seconds, one JSON record per line.
#pragma once

#include <string>

#include "define/metric_value.h"

namespace agent::cache {

// Appends the batch to the file of `dir` that is open for appending, creating
// one when needed. Failures are logged; the batch is not kept.
void startToStore(const MetricBatch& batch, const std::string& dir);

}  // namespace agent::cache
