/*
 * Turns each process that sys::Top returns into three gauges with one shared tag, so that CPU,
 * memory and open files of a process can be matched.
 */
#include "funcs/top.h"

#include <fmt/format.h>

#include "funcs/common.h"
#include "talvern/log/log.h"

namespace agent::funcs {

std::optional<std::vector<MetricValue>> Top() { return funcs::Top(RunShellCommand); }

std::optional<std::vector<MetricValue>> Top(const sys::CommandRunner& run) {
  auto usages = sys::Top(run);
  if (!usages) {
    log::ERROR("[funcs][Top] get top5 info failed:", usages.error());
    return std::nullopt;
  }
  // An empty list is reported as absent, not as an empty set of values.
  if (usages->empty()) return std::nullopt;

  std::vector<MetricValue> values;
  // Three values per process: five processes need room for 15.
  values.reserve(usages->size() * 3);
  for (const sys::TopUsage& usage : *usages) {
    const std::string tags = fmt::format("pid={},process={},user={}", usage.Pid, usage.Process, usage.User);
    values.push_back(NewMetricValue("sys.host.topprocess.cpu.usage", "gauge", {tags}, usage.Cpu));
    values.push_back(NewMetricValue("sys.host.topprocess.memory.usage", "gauge", {tags}, usage.Mem));
    values.push_back(NewMetricValue("sys.host.topprocess.open.file", "gauge", {tags}, usage.File));
  }
  return values;
}

}  // namespace agent::funcs
