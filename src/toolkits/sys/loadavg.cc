/*
 * Reads the load averages in two steps: the file's text goes into a per-thread buffer, then its
 * first three fields are converted in order. A read or parse failure is returned as an error,
 * never as a partly filled result.
 */
#include "toolkits/sys/loadavg.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"
#include "toolkits/sys/fields.h"

namespace agent::sys {

namespace {

Result<double> parseAverage(std::string_view field) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec == std::errc::result_out_of_range)
    return Fail(fmt::format("loadavg: parsing \"{}\": value out of range", field));
  // The number must span the whole field, so "0.52x" is refused although its start parses.
  if (ec != std::errc() || ptr != field.data() + field.size()) {
    return Fail(fmt::format("loadavg: parsing \"{}\": invalid syntax", field));
  }
  return value;
}

}  // namespace

Result<Loadavg> ParseLoadAvg(std::string_view text) {
  Loadavg load;
  std::vector<std::string_view> fields;
  SplitFields(text, fields);
  size_t next = 0;
  // Member pointers pair each field with its target by position; "0.52 0.58 0.59 1/467 999" fills
  // the three averages and ignores the rest.
  for (double Loadavg::*member : {&Loadavg::Avg1min, &Loadavg::Avg5min, &Loadavg::Avg15min}) {
    if (next == fields.size()) return Fail("loadavg: too few fields");
    auto value = parseAverage(fields[next++]);
    if (!value) return std::unexpected(value.error());
    load.*member = *value;
  }
  return load;
}

Result<Loadavg> LoadAvg(const HostRoots& roots) {
  thread_local std::string text;
  if (auto read = common::file::ReadKeptOpen(roots.Proc("loadavg"), text); !read) return std::unexpected(read.error());
  return ParseLoadAvg(text);
}

}  // namespace agent::sys
