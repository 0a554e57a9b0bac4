#include "funcs/threadstat.h"

#include <unordered_set>

#include "common/file.h"
#include "define/metrics.h"
#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"

namespace agent::funcs {

namespace {

bool startsWithDigit(const char* name) { return name[0] >= '0' && name[0] <= '9'; }

// Calls `fn` with each entry name of the directory that begins with a digit.
template <typename Fn>
Result<void> forEachNumberedEntry(const std::string& path, Fn fn) {
  return common::file::ForEachEntry(path, [&](int, const char* name) {
    if (startsWithDigit(name)) fn(name);
  });
}

}  // namespace

Result<Process> ProcessPercentThread() { return processPercentThread("/proc/", "/proc/sys/kernel/pid_max"); }

Result<Process> processPercentThread(const std::string& procRoot, const std::string& pidMaxPath) {
  auto pidMaxText = common::file::ToTrimString(pidMaxPath);
  if (!pidMaxText) return std::unexpected(pidMaxText.error());
  auto pidMax = sys::ParseNumber<double>(*pidMaxText);
  if (!pidMax) return std::unexpected(pidMax.error());

  std::vector<std::string> processes;
  auto listed = forEachNumberedEntry(procRoot, [&](const char* name) { processes.emplace_back(name); });
  if (!listed) {
    log::ERRORF("[sys][ProcessPercentThread] read file {} error", procRoot);
    return std::unexpected(listed.error());
  }

  std::unordered_set<std::string> threads;
  for (const std::string& process : processes) {
    const std::string taskDir = procRoot + process + "/task";
    auto tasks = forEachNumberedEntry(taskDir, [&](const char* name) { threads.emplace(name); });
    if (!tasks) {
      log::ERRORF("[sys][ProcessPercentThread] read file {} error", taskDir);
      return std::unexpected(tasks.error());
    }
  }

  const double count = static_cast<double>(threads.size());
  return Process{count, count * 100 / *pidMax};
}

std::optional<std::vector<MetricValue>> ProcessPercent() {
  return processPercent("/proc/", "/proc/sys/kernel/pid_max");
}

std::optional<std::vector<MetricValue>> processPercent(const std::string& procRoot, const std::string& pidMaxPath) {
  auto process = processPercentThread(procRoot, pidMaxPath);
  if (!process) {
    log::ERROR("[funcs][ProcessPercent] get process percent failed:", process.error());
    return std::nullopt;
  }
  return std::vector<MetricValue>{
      NewMetricValue(define::ProcCountUsedPercent.Name, "gauge", {}, process->UsedPercent),
      NewMetricValue(define::ProcTotalCount.Name, "gauge", {}, process->Count),
  };
}

}  // namespace agent::funcs
