// Fuzz target for the spool record reader: every line of a spool file, however
// damaged, decodes into a value or gives an error. The reader's quick path for
// the writer's own form must agree with the JSON decoder, and whatever reads
// must come back unchanged through the writer. A line shown in the log is one
// short line of printable ASCII.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/fill_point.h"
#include "cache/spool_writer.h"
#include "common/format.h"
#include "common/json_decode.h"
#include "define/value_json.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string shown = common::Excerpt(line);
  Require(shown.size() <= 4 * common::kExcerptBytes + 32);
  for (const char c : shown) Require(c >= 0x20 && c < 0x7f);

  MetricValue value;
  if (!cache::ParseSpoolRecord(line, value)) return 0;

  if (auto record = common::DecodeJson<define::NumericValue>(line)) {
    MetricValue decoded;
    define::MoveInto(*record, decoded);
    Require(decoded.SerializeAsString() == value.SerializeAsString());
  }

  std::string written;
  if (!cache::AppendSpoolRecord(written, value)) return 0;
  Require(written.ends_with('\n'));
  written.pop_back();
  MetricValue again;
  Require(cache::ParseSpoolRecord(written, again).has_value());
  Require(again.SerializeAsString() == value.SerializeAsString());
  return 0;
}
