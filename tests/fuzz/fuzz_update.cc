// Fuzz target for the body of "/api/update": any input decodes into values of
// one form, each with a metric and an endpoint, or into a refusal; and the
// quick reader of numeric lists reads a body only as the general decoder does.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "common/json_decode.h"
#include "define/value_json.h"
#include "http/push.h"
#include "require.h"

namespace {

void RequireQuickReadAgrees(std::string_view body) {
  agent::MetricBatch read;
  if (!agent::define::ReadNumericValues(body, read)) return;
  auto general =
      agent::common::DecodeJson<std::vector<agent::define::NumericValue>>(body, agent::common::JsonInput::kFirstValue);
  Require(general.has_value());
  agent::MetricBatch decoded;
  agent::define::MoveInto(*general, decoded);
  Require(read.size() == decoded.size());
  for (int i = 0; i < read.size(); ++i) {
    Require(google::protobuf::util::MessageDifferencer::Equals(read[i], decoded[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  RequireQuickReadAgrees(body);
  auto update = agent::http::DecodeUpdate(body);
  if (!update) {
    (void)agent::http::UpdateRefusalText(update.error());
    return 0;
  }
  if (update->textForm) {
    Require(update->numeric.empty());
    for (const auto& value : update->text) Require(!value.metric().empty() && !value.endpoint().empty());
  } else {
    Require(update->text.empty());
    for (const auto& value : update->numeric) Require(!value.metric().empty() && !value.endpoint().empty());
  }
  return 0;
}
