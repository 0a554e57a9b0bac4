// The metric value record and a batch of them. A batch is a protobuf repeated
// field so that it can be handed into a request and taken back without
// copying its values.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "quorvex3/transfer.pb.h"

namespace agent {

using MetricValue = quorvex3::TransferRequest_MetricValue;
using MetricBatch = google::protobuf::RepeatedPtrField<MetricValue>;

}  // namespace agent
