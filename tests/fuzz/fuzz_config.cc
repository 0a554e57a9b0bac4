// Fuzz target for the configuration parser. Beyond not crashing, a text that
// parses must come back unchanged through the configuration's JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent::config;
  auto record = ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  std::string json = ConfigJson(*record);
  auto again = ParseConfig(json);
  if (!again || ConfigJson(*again) != json) std::abort();
  return 0;
}
