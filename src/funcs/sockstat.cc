/*
 * Counts the host's TCP sockets by state and reports three of the states as gauges. A shell
 * pipeline does the counting, ParseSocketStates turns its lines into a table, and
 * SocketStatSummaryMetrics reads the gauges from that table; a failed command passes through as an
 * error and ends as nullopt.
 */
#include "funcs/sockstat.h"

#include <algorithm>
#include <chrono>

#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"

namespace agent::funcs {

namespace {

constexpr std::string_view kCountedStates[] = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"};

}  // namespace

SocketStates ParseSocketStates(std::string_view text) {
  SocketStates states;
  // awk prints only states that occur, so the zeros stand for the absent ones; they also guarantee
  // that find below hits an entry.
  for (std::string_view state : kCountedStates) states.emplace(state, 0);

  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::string_view line = sys::TakeLine(text);
    for (std::string_view state : kCountedStates) {
      if (!line.starts_with(state)) continue;
      sys::SplitFields(line, fields);
      if (fields.size() < 2) break;
      // "ESTAB 42" stores 42; a count that is not a number leaves the 0.
      if (auto count = sys::ParseNumber<double>(fields[1])) states.find(state)->second = *count;
      break;
    }
  }
  return states;
}

Result<SocketStates> SocketStatSummary() { return SocketStatSummary(RunShellCommand); }

Result<SocketStates> SocketStatSummary(const sys::CommandRunner& run) {
  // NR>1 skips the heading of ss, which would otherwise count as a state.
  auto counts = sys::RunLogged(run, "SocketStatSummary", "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'",
                               std::chrono::seconds(3));
  if (!counts) return std::unexpected(counts.error());
  return ParseSocketStates(counts->output);
}

std::optional<std::vector<MetricValue>> SocketStatSummaryMetrics() { return SocketStatSummaryMetrics(RunShellCommand); }

std::optional<std::vector<MetricValue>> SocketStatSummaryMetrics(const sys::CommandRunner& run) {
  auto states = SocketStatSummary(run);
  if (!states) {
    log::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", states.error());
    return std::nullopt;
  }
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.tcp.establish.count", "gauge", {}, (*states)["ESTAB"]),
      NewMetricValue("sys.host.tcp.timewait.count", "gauge", {}, (*states)["TIME-WAIT"]),
      NewMetricValue("sys.host.tcp.closewait.count", "gauge", {}, (*states)["CLOSE-WAIT"]),
  };
}

}  // namespace agent::funcs
