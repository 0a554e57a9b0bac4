// Fuzz target for the body of "/api/update": any input decodes into values of
// one form, each with a metric and an endpoint, or into a refusal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/push.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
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
