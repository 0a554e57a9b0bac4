// Fuzz target for the spool record reader: every line of a spool file, however
// damaged, decodes into a value or gives an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cache/fill_point.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::MetricValue value;
  (void)agent::cache::ParseSpoolRecord(std::string_view(reinterpret_cast<const char*>(data), size), value);
  return 0;
}
