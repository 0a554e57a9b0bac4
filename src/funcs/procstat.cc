/*
 * Collects the figures of the watched processes, the host's process counts by state, and the CPU
 * percentages behind them. ProcessMetricsSafe lists the pids once and, for each watched name, gets
 * its history record, finds the matching pids, updates the record and its tag pid by pid, and
 * appends the values under that tag. A CPU percentage takes a second to measure, so the Update
 * functions write them into a locked table ahead of time and the collector only looks them up. A
 * new record must be stored in ProcessDataMap after its pass, or the count of new ids starts over.
 */
#include "funcs/procstat.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "define/host_gauges.h"
#include "funcs/agentstat.h"
#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/meminfo.h"
#include "toolkits/sys/process.h"

namespace agent::funcs {

// The per-process CPU table: entries are overwritten by each measurement and
// removed once their process has ended, so that the table stays as small as
// the set of measured processes; a reused id keeps the last figure until it
// is measured again.
std::shared_mutex GProcessCPUMapLocker;
std::unordered_map<int32_t, double> GProcessCPUMap;

namespace {

constexpr auto kPidLifetime = std::chrono::hours(1);
constexpr auto kPidSweep = std::chrono::hours(2);

std::string_view TypeWord(int32_t type) {
  auto it = ProcessType.find(type);
  return it == ProcessType.end() ? std::string_view() : it->second;
}

// The last element of a path, as a shell's basename prints it: trailing
// slashes removed, "." for an empty text, "/" for slashes only.
std::string_view BaseName(std::string_view path) {
  // "/usr/bin/nginx/" loses its last slash and gives "nginx"; "//" shrinks to "/", because the
  // loop keeps at least one character; "redis" has no slash and is returned whole.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Splits at every single space, keeping empty parts between adjacent ones.
std::vector<std::string> SplitAtSpaces(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t space = text.find(' ');
    // At the last part find gives npos, and substr(0, npos) takes all that is left. An empty text
    // gives one empty part, so the result is never empty.
    parts.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) return parts;
    text.remove_prefix(space + 1);
  }
}

std::string DescribeList(const watched::ProcessList& monitored) {
  std::string text = "[";
  for (const auto& entry : monitored) {
    if (text.size() > 1) text += ' ';
    text += entry.ShortDebugString();
  }
  return text + "]";
}

// What the per-process values need from the host, read once per collection
// and only when a process matched.
class HostFacts {
 public:
  explicit HostFacts(const sys::HostRoots& roots) : roots_(roots) {}

  const Result<int64_t>& BootTime() {
    // A failed reading is kept as well, so it is tried once per pass and each later process gets
    // the same error.
    if (!bootTime_) bootTime_ = sys::BootTime(roots_);
    return *bootTime_;
  }

  // Physical memory in bytes.
  const Result<double>& MemTotal() {
    if (!memTotal_) {
      auto mem = sys::MemInfo(roots_);
      if (!mem) {
        memTotal_ = std::unexpected(mem.error());
      } else if (mem->MemTotal == 0) {
        memTotal_ = Fail("total memory unknown: no MemTotal in " + roots_.Proc("meminfo"));
      } else {
        memTotal_ = static_cast<double>(mem->MemTotal) * 1024.0;
      }
    }
    return *memTotal_;
  }

 private:
  const sys::HostRoots& roots_;
  std::optional<Result<int64_t>> bootTime_;
  std::optional<Result<double>> memTotal_;
};

template <typename T>
Result<double> AsDouble(const Result<T>& value) {
  if (!value) return std::unexpected(value.error());
  return static_cast<double>(*value);
}

// Appends the open files, age, CPU, memory percentage and resident memory of
// one process, each only if its reading succeeds.
void addProcessValues(std::vector<MetricValue>& values, const std::string& tag, int32_t pid,
                      const sys::HostRoots& roots, HostFacts& host, int64_t now) {
  auto add = [&](const define::Metric& metric, const Result<double>& value) {
    if (value) {
      values.push_back(NewMetricValue(metric.Name, "gauge", {tag}, *value));
    } else {
      log::ERRORF("[funcs][ProcessMetricsSafe] collect {} failed, err: {}\n", metric.Name, value.error());
    }
  };
  // One stat reading serves the age and both memory values, so they describe the same moment; if
  // it failed, each of the three logs that error.
  auto fromStat = [](const Result<sys::ProcessStat>& stat, auto compute) -> Result<double> {
    if (!stat) return std::unexpected(stat.error());
    return compute(*stat);
  };

  const auto openFiles = sys::OpenDescriptorCount(pid, roots);
  add(define::ProcOpenFile, AsDouble(openFiles));

  const auto stat = sys::ReadProcessStat(pid, roots);
  // Whole seconds since the start: with now 1700000100 and a start at 1700000000900 ms, the
  // division gives 1700000000 and the age is 100.
  add(define::ProcETime, fromStat(stat, [&](const sys::ProcessStat& s) -> Result<double> {
        const auto& boot = host.BootTime();
        if (!boot) return std::unexpected(boot.error());
        // NOLINTNEXTLINE(bugprone-integer-division): the start in whole seconds, as the value is reported.
        return static_cast<double>(now - sys::StartTimeMillis(s, *boot) / 1000);
      }));
  // Taken from the table, not measured here, since a measurement sleeps for its window; a pid
  // without an entry gets an error log and no CPU value.
  add(define::ProcCpuUsage, getProcessStat(pid));
  add(define::ProcMemUsage, fromStat(stat, [&](const sys::ProcessStat& s) -> Result<double> {
        const auto& total = host.MemTotal();
        if (!total) return std::unexpected(total.error());
        return 100.0 * static_cast<double>(sys::RssBytes(s)) / *total;
      }));
  add(define::ProcMemRss, fromStat(stat, [](const sys::ProcessStat& s) -> Result<double> {
        return static_cast<double>(sys::RssBytes(s));
      }));
}

}  // namespace

ProcessHistories& ProcessDataMap() {
  // Never destroyed: collector tasks may use it while the process ends.
  static auto* map = new ProcessHistories(std::chrono::hours(8), std::chrono::hours(24));
  return *map;
}

// args_ is sized from the member pids_, not from the parameter, which has been moved from by then;
// this needs pids_ declared before args_. The size never changes afterwards, so references
// returned by Args stay valid while the snapshot lives.
ProcessSnapshot::ProcessSnapshot(sys::HostRoots roots, std::vector<int32_t> pids)
    : roots_(std::move(roots)), pids_(std::move(pids)), args_(pids_.size()) {}

const Result<std::vector<std::string>>& ProcessSnapshot::Args(size_t index) {
  auto& args = args_[index];
  // Constructed in place: assigning the returned Result to the empty
  // optional left the stored error sharing the temporary's text when built
  // by GCC 12 with -O2 (a double free in the tests).
  if (!args) args.emplace(sys::Cmdline(pids_[index], roots_));
  return *args;
}

std::shared_ptr<ProcHistoryWithName> getProcRecordByName(const quorvex3::MonitorProcess& entry, int64_t now) {
  const std::string& name = entry.processname();
  if (auto found = ProcessDataMap().Get(name)) {
    std::shared_ptr<ProcHistoryWithName> record = std::move(*found);
    record->newCreate = false;
    // Six new ids pass the threshold of 5. While the name sleeps no new ids are counted and the
    // number stays at 6, so every pass until recovery comes through here again and moves sleepTime
    // forward; the 180 seconds of kSleepTagSeconds therefore run from the last sleeping pass.
    if (record->newThreadNum > kNewThreadThreshold) {
      record->Tag = fmt::format("pid={},process={},type={}", -1, record->Name, TypeWord(record->Type));
      record->status = false;
      record->sleepTime = now;
      log::INFOF(
          "[funcs][getProcRecordByName] thread num more than threshold: {}, process tag be set as -1, name: {}\n",
          kNewThreadThreshold, name);
    }
    return record;
  }
  auto record = std::make_shared<ProcHistoryWithName>();
  record->Name = name;
  record->Type = entry.processtype();
  record->Tag = fmt::format("process={},type={}", name, TypeWord(record->Type));
  return record;
}

void setProcRecord(ProcHistoryWithName& record, int32_t pid, int& stable, int64_t now) {
  const std::string_view type = TypeWord(record.Type);
  if (record.status) record.Tag = fmt::format("process={},pid={},type={}", record.Name, pid, type);
  if (!record.ThreadsMap) record.ThreadsMap = std::make_unique<ProcHistoryWithName::PidCache>(kPidLifetime, kPidSweep);
  // In the first pass of a new record the pids are only learned: ten running processes leave
  // newThreadNum at 0, and only ids that turn up in later passes count as new.
  if (!record.newCreate) {
    // Looked up before Set below stores the pid; in the other order each pid would count as known.
    const bool seen = record.ThreadsMap->Get(pid).has_value();
    if (record.status && !seen) ++record.newThreadNum;
    if (!record.status && seen) ++stable;
  }
  record.ThreadsMap->Set(pid, true);
  // Overrides the tag set above, also for a while after recovery: with sleepTime 1000 the pid
  // stays -1 up to 1179 and is real again from 1180. A name that never slept has sleepTime 0, far
  // enough back for any current Unix time.
  if (now - record.sleepTime < kSleepTagSeconds) {
    record.Tag = fmt::format("process={},pid={},type={}", record.Name, -1, type);
  }
}

Result<std::vector<int32_t>> getInfoByProcName(const quorvex3::MonitorProcess& entry, ProcessSnapshot& processes) {
  const std::string& name = entry.processname();
  std::vector<int32_t> matches;
  std::vector<std::string> split;
  for (size_t i = 0; i < processes.Pids().size(); ++i) {
    const int32_t pid = processes.Pids()[i];
    const auto& args = processes.Args(i);
    if (!args) {
      // A process may end between the listing and this read, which is no failure; any other error
      // gives up the whole entry, since its matches would be incomplete.
      if (!sys::IsProcessGone(args.error())) return std::unexpected(args.error());
      log::ERRORF("[funcs][getInfoByProcName] failed: {}\n", args.error());
      continue;
    }
    if (args->empty()) continue;  // kernel threads
    const std::vector<std::string>* list = &*args;
    // Programs that rewrite their command line into one text.
    if (args->size() == 1 && args->front().find(' ') != std::string::npos) {
      split = SplitAtSpaces(args->front());
      list = &split;
    }
    // The list has at least one element here: empty argument lists were skipped, and a split text
    // gives two parts or more.
    const auto rest = std::span(*list).subspan(1);
    log::DEBUGF("getInfoByProcName pid:{}, cmdline:[{}], cmd:{}, arg:[{}]", pid, fmt::join(*list, " "), list->front(),
                fmt::join(rest, " "));

    // For "/usr/bin/java -jar app.jar" type 1 compares the whole word "java", while type 2
    // searches "-jar app.jar" for the name anywhere, so "app" matches there. Other types match
    // nothing.
    if (entry.processtype() == 1) {
      const std::string_view target = BaseName(list->front());
      log::DEBUG("getInfoByProcName cmd target", target);
      if (target == name) matches.push_back(pid);
    } else if (entry.processtype() == 2 && !rest.empty()) {
      const std::string target = fmt::format("{}", fmt::join(rest, " "));
      log::DEBUG("getInfoByProcName arg target", target);
      if (target.find(name) != std::string::npos) matches.push_back(pid);
    }
  }
  return matches;
}

std::vector<MetricValue> ProcessMetricsSafe() {
  return ProcessMetricsSafe(*watched::MonitorProcesses(), sys::HostRoots{}, std::time(nullptr));
}

std::vector<MetricValue> ProcessMetricsSafe(const watched::ProcessList& monitored, const sys::HostRoots& roots,
                                            int64_t now) {
  log::INFO("[ProcessMetricsSafe] start");
  auto pids = sys::Pids(roots);
  if (!pids) {
    log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: {}", pids.error());
    // Returns before the gauge is touched, so the series of the last pass stay as they are.
    return {};
  }
  log::INFO("MonitorProcesses", DescribeList(monitored));

  ProcessSnapshot processes(roots, std::move(*pids));
  HostFacts host(roots);
  auto& aliveGauge = *define::Host().process_alive;
  // The series set in this pass; those of processes that ended or are no
  // longer monitored are removed at its end, so the table stays bounded.
  std::set<std::vector<std::string>> alive;
  const auto setAlive = [&](const std::string& name, std::string pid, double value) {
    aliveGauge.WithLabelValues({name, pid}).Set(value);
    alive.insert({name, std::move(pid)});
  };
  std::vector<MetricValue> values;
  for (const auto& entry : monitored) {
    log::INFO("monitorProcess", entry.ShortDebugString());
    const std::string& name = entry.processname();
    const auto record = getProcRecordByName(entry, now);
    const auto matches = getInfoByProcName(entry, processes);
    // The name gives no value in this pass, its record is not stored again, and nothing is added
    // to `alive`, so its gauge series go at the end unless another entry of the same name sets
    // them.
    if (!matches) {
      log::ERRORF("[funcs][getInfoByProcName] failed: {}\n", matches.error());
      continue;
    }
    if (matches->empty()) {
      // The record is not stored on this path: a name that has never matched gets a fresh record
      // in each pass.
      values.push_back(NewMetricValue(define::ProcAlive.Name, "gauge", {record->Tag}, 0));
      setAlive(name, "", 0);
      log::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: {}\n", name);
      continue;
    }

    // One value for the name itself, under the tag the record has before this pass's pids change
    // it; each pid below adds its own.
    values.push_back(NewMetricValue(define::ProcAlive.Name, "gauge", {record->Tag}, 1));
    int stable = 0;
    int total = 0;
    for (const int32_t pid : *matches) {
      setProcRecord(*record, pid, stable, now);
      addProcessValues(values, record->Tag, pid, roots, host, now);
      values.push_back(NewMetricValue(define::ProcAlive.Name, "gauge", {record->Tag}, 1));
      setAlive(name, std::to_string(pid), 1);
      ++total;
    }
    // Only a sleeping record counts known ids: it recovers once every
    // matching process was seen in the past hour.
    if (stable == total) {
      // If 10 and 11 match and only 10 is known, stable is 1 and total 2, so the name sleeps on;
      // 11 is now stored, and the next pass with the same pids reaches 2 of 2. In normal state
      // stable stays 0 while total is at least 1.
      record->status = true;
      record->newThreadNum = 0;
      log::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: {}, stable proc num {}, sleep {}\n",
          name, stable, record->sleepTime);
    }
    ProcessDataMap().Set(name, record);
  }
  aliveGauge.DeleteSeriesIf([&](const std::vector<std::string>& labels) { return !alive.contains(labels); });
  log::INFO("[ProcessMetricsSafe] end");
  return values;
}

std::optional<std::vector<MetricValue>> ProcessStatus() { return ProcessStatus(sys::HostRoots{}); }

std::optional<std::vector<MetricValue>> ProcessStatus(const sys::HostRoots& roots) {
  auto pids = sys::Pids(roots);
  if (!pids) {
    log::ERRORF("[ProcessStatus] get all process info failed, err: {}", pids.error());
    return std::nullopt;
  }
  std::array<int64_t, 256> counts{};
  for (const int32_t pid : *pids) {
    auto stat = sys::ReadProcessStat(pid, roots);
    if (!stat) {
      log::ERRORF("[processStatus] get process status failed, err: {}", stat.error());
      continue;
    }
    if (stat->Ppid == 2) {  // children of kthreadd are kernel threads
      log::DEBUGF("[processStatus] kernel process {{\"pid\":{}}}", pid);
      continue;
    }
    // The cast matters where char is signed: a byte above 127 would give a negative index.
    ++counts[static_cast<unsigned char>(stat->State)];
  }
  std::vector<MetricValue> values;
  values.reserve(ProcessStatusMetricMap.size());
  // States outside the map are counted but not reported, and a reported state with no process
  // gives 0.
  for (const auto& [letter, metric] : ProcessStatusMetricMap) {
    values.push_back(
        NewMetricValue(metric.Name, "gauge", {}, static_cast<double>(counts[static_cast<unsigned char>(letter[0])])));
  }
  return values;
}

Result<double> getProcessStat(int32_t pid) {
  {
    std::shared_lock lock(GProcessCPUMapLocker);
    auto it = GProcessCPUMap.find(pid);
    if (it != GProcessCPUMap.end()) return it->second;
  }
  log::ERROR("[funcs][getProcessStat] Pid is not existed.\n");
  return Fail("[getProcessStat] GProcessCPUMap no this pid");
}

void addProcessStat(int32_t pid, double percent) {
  std::unique_lock lock(GProcessCPUMapLocker);
  GProcessCPUMap.insert_or_assign(pid, percent);
}

double GetPIDCPUPercent(int32_t pid, std::chrono::milliseconds window, common::TickClock& clock) {
  const auto before = sys::ReadProcessStat(pid);
  const auto start = clock.Now();
  if (!before) {
    if (sys::IsProcessGone(before.error())) {
      log::ERRORF("[funcs][GetPIDCPUPercent] Get process error: {} \n", before.error());
    } else {
      log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: {} \n", before.error());
    }
    return 0;
  }
  clock.SleepFor(window);
  const auto after = sys::ReadProcessStat(pid);
  // Measured rather than taken from `window`, since a sleep can last longer. 0.5 s of CPU time
  // over 1 s give 50, and 2 s over 1 s, possible with several threads, give 200.
  const double elapsed = std::chrono::duration<double>(clock.Now() - start).count();
  if (!after) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: {} \n", after.error());
    return 0;
  }
  if (elapsed <= 0) return 0;
  const double used = sys::ProcessCpuTimes(*after).Total() - sys::ProcessCpuTimes(*before).Total();
  return 100.0 * used / elapsed;
}

Result<int32_t> GetMemUsage(int32_t pid) {
  auto stat = sys::ReadProcessStat(pid);
  if (!stat) return std::unexpected(stat.error());
  // Shifting by 20 divides by 1048576 and rounds down: 52428800 bytes are 50 MiB, 1572864 bytes
  // are 1.
  return static_cast<int32_t>(sys::RssBytes(*stat) >> 20);
}

void UpdateProcessStat(common::TickClock& clock) {
  const int32_t self = ::getpid();
  // Each measurement sleeps for a second, so the call takes about two; the agent's entry is
  // written before the updater is looked up and so is fresh even without one.
  addProcessStat(self, std::max(0.0, GetPIDCPUPercent(self, std::chrono::seconds(1), clock)));
  auto updater = getPid();
  if (!updater) return;  // logged by the agent collector
  const int32_t pid = sys::ParseNumber<int32_t>(*updater).value_or(0);
  addProcessStat(pid, GetPIDCPUPercent(pid, std::chrono::seconds(1), clock));
}

void ForgetEndedProcessStats(const sys::HostRoots& roots) {
  auto pids = sys::Pids(roots);
  if (!pids) return;  // nothing known about who runs: keep everything
  std::unique_lock lock(GProcessCPUMapLocker);
  // binary_search needs the pids in ascending order; with an unsorted list, entries of running
  // processes could be dropped.
  std::erase_if(GProcessCPUMap,
                [&](const auto& entry) { return !std::binary_search(pids->begin(), pids->end(), entry.first); });
}

void UpdateCommonProcessStat() {
  // A failure of "ps aux" is logged by the runner; the table keeps the
  // entries of running processes.
  if (auto output = getCmdOutBytes("ps aux")) {
    const auto monitored = watched::MonitorProcesses();
    for (const auto& entry : *monitored) {
      for (const int32_t pid : selectProcessIds(*output, entry.processname())) {
        addProcessStat(pid, GetPIDCPUPercent(pid));
      }
    }
  }
  ForgetEndedProcessStats();
}

std::vector<int32_t> selectProcessIds(std::string_view psOutput, std::string_view name) {
  std::vector<int32_t> pids;
  std::vector<std::string_view> fields;
  while (!psOutput.empty()) {
    const std::string_view line = sys::TakeLine(psOutput);
    // Looks at the whole line, user and arguments included, so this can select more processes than
    // getInfoByProcName.
    if (line.find(name) == std::string_view::npos) continue;
    sys::SplitFields(line, fields);
    if (fields.size() < 4) continue;
    auto pid = sys::ParseNumber<int32_t>(fields[1]);
    // The heading has "PID" in this field, so when the name matches that line, the conversion
    // fails and it is skipped.
    if (!pid) {
      log::ERROR("[funcs][ProcessMetrics] integer conversion of the process id failed:", pid.error());
      continue;
    }
    pids.push_back(*pid);
  }
  return pids;
}

}  // namespace agent::funcs
