/*
 * Builds the values that collectors send and holds the small helpers they share. Both public
 * NewMetricValue overloads go through one template, which rounds the number, joins the tags and
 * leaves the remaining fields unset. The rest stands apart from that path: the minimum window for
 * rates, two constant tables, and an adapter from the shell runner's result to the form the
 * readers take.
 */
#include "funcs/common.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "toolkits/sys/command.h"

namespace agent::funcs {

namespace {

// The value printed with exactly one decimal (the exact double correctly
// rounded, ties to even, as "%.1f" does) and read back. So 12.35, stored just
// below the tie, becomes 12.3, and the exact tie 0.25 becomes 0.2.
double roundOneDecimal(double value) {
  // NaN and the infinities have no decimals to round and are passed on unchanged.
  if (!std::isfinite(value)) return value;
  char buf[320];  // the largest double has 309 integer digits
  auto printed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  // Starts as the input, so a failed parse would give back the unrounded value.
  double rounded = value;
  std::from_chars(buf, printed.ptr, rounded);
  return rounded;
}

// One body for both list types: it needs only size() and elements that convert to string_view.
template <typename Tags>
MetricValue newMetricValue(std::string_view metric, std::string_view metricType, const Tags& tags, double value) {
  MetricValue out;
  out.set_metric(metric.data(), metric.size());
  out.set_metrictype(metricType.data(), metricType.size());
  out.set_value(roundOneDecimal(value));
  if (tags.size() > 0) {
    // One comma fewer than there are tags; the size check above keeps this from wrapping below
    // zero. For "a=1" and "b=22" the length is 1 + 3 + 4 = 8, the size of "a=1,b=22".
    size_t length = tags.size() - 1;
    for (std::string_view tag : tags) length += tag.size();
    std::string joined;
    joined.reserve(length);
    bool first = true;
    for (std::string_view tag : tags) {
      if (!first) joined += ',';
      joined += tag;
      first = false;
    }
    out.set_tags(std::move(joined));
  }
  return out;
}

}  // namespace

MetricValue NewMetricValue(std::string_view metric, std::string_view metricType,
                           std::initializer_list<std::string_view> tags, double value) {
  return newMetricValue(metric, metricType, tags, value);
}

MetricValue NewMetricValue(std::string_view metric, std::string_view metricType, std::span<const std::string> tags,
                           double value) {
  return newMetricValue(metric, metricType, tags, value);
}

std::optional<double> RateSeconds(std::chrono::steady_clock::duration between) {
  // Exactly 500 ms passes and gives 0.5; 499 ms, zero or a negative span gives nullopt, so callers
  // never divide by zero.
  if (between < std::chrono::milliseconds(500)) return std::nullopt;
  return std::chrono::duration<double>(between).count();
}

const std::map<int32_t, std::string_view> ProcessType = {{1, "cmd"}, {2, "arg"}};

const std::map<std::string_view, define::Metric> ProcessStatusMetricMap = {
    {"R", define::ProcCountStatusR},
    {"D", define::ProcCountStatusD},
    {"S", define::ProcCountStatusS},
    {"Z", define::ProcCountStatusZ},
};

sys::CommandOutput RunShellCommand(const std::string& command, std::chrono::milliseconds limit) {
  sys::ShellResult result = sys::RunShell(command, limit);
  return {std::move(result.output), std::move(result.outcome.error), result.outcome.timedOut};
}

}  // namespace agent::funcs
