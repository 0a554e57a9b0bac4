#include "toolkits/sys/loadavg.h"

#include <charconv>

#include <fmt/format.h>

#include "common/file.h"

namespace agent::sys {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Takes the next whitespace-separated field of `text` and parses it.
Result<double> nextAverage(std::string_view& text) {
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return Fail("loadavg: too few fields");
  size_t end = text.find_first_of(kSpace, start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view field = text.substr(start, end - start);
  text.remove_prefix(end);

  double value = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(fmt::format("loadavg: parsing \"{}\": value out of range", field));
  if (ec != std::errc() || ptr != field.data() + field.size()) {
    return Fail(fmt::format("loadavg: parsing \"{}\": invalid syntax", field));
  }
  return value;
}

}  // namespace

Result<Loadavg> ParseLoadAvg(std::string_view text) {
  Loadavg load;
  for (double Loadavg::*member : {&Loadavg::Avg1min, &Loadavg::Avg5min, &Loadavg::Avg15min}) {
    auto value = nextAverage(text);
    if (!value) return std::unexpected(value.error());
    load.*member = *value;
  }
  return load;
}

Result<Loadavg> LoadAvg(const HostRoots& roots) {
  auto text = common::file::ToString(roots.Proc("loadavg"));
  if (!text) return std::unexpected(text.error());
  return ParseLoadAvg(*text);
}

}  // namespace agent::sys
