// Fuzz target for the bodies of "/api/upload" and the bare-metal "/upload":
// any input decodes into a transfer request or a refusal, and the value rules
// judge whatever decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/push.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace agent::http;

  if (auto request = DecodeUpload(body)) {
    const auto upload = CheckUploadValues(request->metricvalues());
    const auto miniHost = CheckMiniHostValues(request->metricvalues());
    // The bare-metal rules are a subset: a value they refuse is refused by
    // the full rules no later.
    if (miniHost) Require(upload && upload->index <= miniHost->index);
    if (upload) Require(upload->index < request->metricvalues_size());
  }

  // The single rules see raw text as well.
  (void)ValidMetricName(body);
  (void)ValidTags(body);
  (void)ValidEndpoint(body);
  return 0;
}
