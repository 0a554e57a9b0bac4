// Fuzz target for plugin output: whatever a script prints decodes, in the
// numeric and in the text form, into values or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugins/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using agent::common::JsonError;
  using agent::common::JsonInput;
  auto numeric = agent::plugins::DecodeMetricValues(text, JsonInput::kWholeText);
  // A syntax error yields no element to count.
  if (numeric.error && numeric.error->kind == JsonError::Kind::kSyntax && !numeric.values.empty()) std::abort();
  (void)agent::plugins::DecodeStringValues(text, JsonInput::kWholeText);
  return 0;
}
