/*
 * Runs each plugin's script at a fixed period in a task of its own and hands what it prints to the
 * transfer client. AddNewPlugins stores an item and starts a PluginScheduler for it; the task
 * waits on a ticker and makes one PluginRun per tick. A run checks names and digests, has
 * checkScript put every file in place, executes the first one under a time limit and decodes its
 * output by report type. Copies of a scheduler share one State, whose mutex covers the quit flag
 * and the creation of the ticker, so a stop takes effect even before the task has started.
 */
#include "plugins/scheduler.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/random.h"
#include "common/task.h"
#include "config/config.h"
#include "define/counters.h"
#include "define/metric_value.h"
#include "grpc/transfer.h"
#include "plugins/decode.h"
#include "plugins/script.h"
#include "plugins/stats.h"
#include "talvern/log/log.h"
#include "toolkits/sys/command.h"

namespace agent::plugins {

PluginTable Plugins;
std::map<std::string, PluginScheduler> PluginsWithScheduler;

// Owned jointly by the copies of a scheduler, including the one its task holds, and freed with the
// last of them. The clock is held by reference and must outlive it.
struct PluginScheduler::State {
  State(quorvex3::MonitorItem plugin, common::TickClock& clock) : Plugin(std::move(plugin)), clock(clock) {}

  const quorvex3::MonitorItem Plugin;  // never replaced
  common::TickClock& clock;
  std::mutex mu;
  bool quit = false;                     // Quit is closed
  std::optional<common::Ticker> ticker;  // set once the task has started
};

namespace {

constexpr int64_t kDefaultPeriodSeconds = 60;
constexpr int64_t kDefaultTimeLimitSeconds = 30;
constexpr int64_t kJobIds = 1000;
// Periods and limits from the server are capped at a year: the clock
// arithmetic of larger ones overflows.
constexpr int64_t kLongestSeconds = int64_t{365} * 24 * 3600;

// runPlugin looks at the report type only after the script has run, so a value outside these three
// still costs a run and ends in a warning.
enum ReportType : int64_t { kNumeric = 0, kText = 1, kNoValues = 2 };

// Empty parts are kept: "a.sh,,b.sh" gives "a.sh", "" and "b.sh", and an empty text gives one
// empty part. The result is therefore never empty, which names.front() in runPlugin needs. At the
// last part comma is npos, and the oversized count makes substr take the rest.
std::vector<std::string> SplitAtCommas(std::string_view text) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// "sys.host.plugin.timeout": 1 when the run ended in time with numeric
// values, 0 when it was killed at its limit.
MetricValue TimeoutPoint(const quorvex3::MonitorItem& plugin, const std::string& ip, double value, int64_t timestamp) {
  MetricValue point;
  point.set_metric("sys.host.plugin.timeout");
  point.set_endpoint(ip);
  // The metric name is the same for all plugins, so this tag is what tells their points apart.
  point.set_tags("plugin=" + plugin.metricname());
  point.set_value(value);
  point.set_timestamp(timestamp);
  point.set_frequency(plugin.frequency());
  return point;
}

// Overwrites these four fields whatever the script printed and leaves the others as decoded; the
// batch shares one timestamp. An empty array still sends the timeout point with value 1.
void sendNumeric(const quorvex3::MonitorItem& plugin, const config::GlobalConfig& cfg, MetricBatch& values) {
  const int64_t now = NowSeconds();
  for (MetricValue& value : values) {
    value.set_metric(plugin.metricname());
    value.set_endpoint(cfg.ip);
    value.set_timestamp(now);
    value.set_frequency(plugin.frequency());
  }
  *values.Add() = TimeoutPoint(plugin, cfg.ip, 1, now);
  // The transfer client logs its own failures.
  static_cast<void>(grpc::Update(values, 0));
  // The second send depends only on the configuration, not on the result of the first, and its
  // batch includes the timeout point.
  if (!cfg.transfer.gray.empty()) static_cast<void>(grpc::UpdateGary(values));
}

// Unlike sendNumeric, sets no frequency and adds no timeout point.
void sendText(const quorvex3::MonitorItem& plugin, const config::GlobalConfig& cfg, grpc::StringBatch& values) {
  const int64_t now = NowSeconds();
  for (auto& value : values) {
    value.set_metric(plugin.metricname());
    value.set_endpoint(cfg.ip);
    value.set_timestamp(now);
  }
  static_cast<void>(grpc::StringUpdate(values));
}

void logDecodeFailure(const std::string& program, const common::JsonError& error, const std::string& output) {
  log::ERRORF("[plugins][PluginRun] decode stdout of plugin:{} failed, error:{}\n{}", program, error.text, output);
}

// Everything of a run but the latency update.
void runPlugin(const quorvex3::MonitorItem& plugin) {
  const auto cfg = config::Config();
  const int64_t jobId = common::RandInt(kJobIds);
  const auto limit = PluginTimeLimit(plugin.scripttimeout());
  const std::string& scriptName = plugin.scriptname();

  const std::vector<std::string> names = SplitAtCommas(scriptName);
  const std::vector<std::string> digests = SplitAtCommas(plugin.scriptmd5());
  // Names and digests are paired by index below, so unequal counts would leave a name without its
  // digest: "a.sh,b.sh" with a single digest is refused here. When both texts are empty the counts
  // are equal (1 and 1), and the name check refuses the empty name.
  if (names.size() != digests.size()) {
    log::WARNF("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    return updateFailedNum(scriptName);
  }
  // Names from the server become paths: refuse them all before anything is
  // downloaded or run.
  for (const std::string& name : names) {
    if (!IsSafeScriptName(name)) {
      log::WARNF("[plugins][PluginRun] script name \"{}\" refused: not a plain file name", name);
      return updateFailedNum(scriptName);
    }
  }

  const std::string& dir = cfg->plugin.dir;
  std::error_code created;
  // A directory that already exists is no error, and the error_code overload reports a failure
  // instead of throwing.
  std::filesystem::create_directories(dir, created);
  if (created) {
    log::ERROR("[plugins][PluginRun] check or create plugin dir failed:", created.message());
    return updateFailedNum(scriptName);
  }
  // The first failure ends the run before anything is executed; files fetched earlier in the loop
  // stay on disk for the next run.
  for (size_t i = 0; i < names.size(); ++i) {
    if (auto checked = checkScript(plugin.downloaddomainname(), dir, names[i], digests[i]); !checked) {
      log::WARN("[plugins][PluginRun] check script", names[i], "failed:", checked.error());
      return updateFailedNum(scriptName);
    }
  }

  // Only the first name is executed; the others are just put in place beside it.
  const std::string program = ScriptPath(dir, names.front());
  auto command = sys::Command::Start({program, {}, true});
  if (!command) {
    log::ERRORF("[plugins][PluginRun] exec plugin:{} failed, error:{},jobid:{}", program, command.error(), jobId);
    return updateFailedNum(scriptName);
  }
  log::INFOF("[plugins][PluginRun] start exec plugin:{},jobid:{},timeout:{}", program, jobId, limit.count());
  const sys::CmdOutcome outcome = sys::CmdRunWithTimeout(*command, limit, jobId);

  // Tested ahead of timedOut, so a kill that failed counts as a failed run and sends no timeout
  // point.
  if (outcome.error) {  // a failed exit, or a kill that failed
    log::ERRORF("[plugins][PluginRun] exec plugin:{} failed, error:{},jobid:{}", program, *outcome.error, jobId);
    return updateFailedNum(scriptName);
  }
  if (outcome.timedOut) {
    log::ERRORF("[plugins][PluginRun] exec plugin:{} timeout, killed,jobid:{}", program, jobId);
    // A timeout counts as a failed run too. Whatever the script printed is dropped, and only the
    // point with value 0 is sent.
    updateFailedNum(scriptName);
    MetricBatch point;
    *point.Add() = TimeoutPoint(plugin, cfg->ip, 0, NowSeconds());
    static_cast<void>(grpc::Update(point, 0));
    return;
  }

  // Output on stderr is logged but does not make the run a failure.
  if (const std::string errors = command->Stderr(); !errors.empty()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:{} stderr, error:{},jobid:{}", program, errors, jobId);
  }
  switch (plugin.reporttype()) {
    case kNoValues: log::INFOF("[plugins][PluginRun] exec plugin:{} success,jobid:{}", program, jobId); return;
    case kNumeric: {
      const std::string output = command->Stdout();
      auto decoded = DecodeMetricValues(output, common::JsonInput::kWholeText);
      // Counted before the error is looked at: an array of three with a type error adds 3 although
      // nothing is sent, while a syntax error adds 0.
      define::PluginProcesNum.fetch_add(decoded.values.size());
      if (decoded.error) {
        logDecodeFailure(program, *decoded.error, output);
        return updateFailedNum(scriptName);
      }
      return sendNumeric(plugin, *cfg, decoded.values);
    }
    case kText: {
      const std::string output = command->Stdout();
      auto decoded = DecodeStringValues(output, common::JsonInput::kWholeText);
      if (decoded.error) return logDecodeFailure(program, *decoded.error, output);
      return sendText(plugin, *cfg, decoded.values);
    }
    default: log::WARNF("[plugins][PluginRun] plugin.ReportType illegal");
  }
}

}  // namespace

PluginScheduler::PluginScheduler(quorvex3::MonitorItem plugin, common::TickClock& clock)
    : state_(std::make_shared<State>(std::move(plugin), clock)) {}

// The task captures a copy and with it a share of State, so it stays valid when the table's entry
// goes away; dropping the entry without Stop leaves the task running.
void PluginScheduler::Schedule() const {
  common::StartTask("plugin_sched", [scheduler = *this] { scheduler.Run(); });
}

void PluginScheduler::Run() const {
  const quorvex3::MonitorItem& plugin = state_->Plugin;
  const int64_t period = PluginPeriodSeconds(plugin.frequency());
  // With a period of 60 and an offset of 17 the first run comes after 77 seconds, the next after
  // 137.
  const int64_t offset = common::RandInt(period);
  log::INFOF("[plugins][Schedule] srcipt: {} , offset:{} second\n", plugin.scriptname(), offset);
  {
    // The check and the creation of the ticker must share one locked section. A Stop before it is
    // seen through quit, a Stop after it finds the ticker; one falling between the two would be
    // missed and the loop would go on. The loop itself waits without the lock, or Stop would block
    // on it.
    std::lock_guard lock(state_->mu);
    if (state_->quit) return;
    // The first tick comes one period after the offset.
    state_->ticker.emplace(std::chrono::seconds(period), std::chrono::seconds(offset + period), state_->clock);
  }
  while (state_->ticker->Wait()) PluginRun(plugin);
}

void PluginScheduler::Stop() const {
  std::lock_guard lock(state_->mu);
  state_->quit = true;
  // There is no ticker while Run has not got that far; the flag alone then makes Run return.
  if (state_->ticker) state_->ticker->Stop();
}

bool PluginScheduler::Stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->quit;
}

const quorvex3::MonitorItem& PluginScheduler::Plugin() const { return state_->Plugin; }

// The result is at least 1, so Run draws its offset from a range that is not empty. For example 0
// and -5 give 60, 300 stays 300, and 40000000 becomes 31536000.
int64_t PluginPeriodSeconds(int64_t frequency) {
  return frequency > 0 ? std::min(frequency, kLongestSeconds) : kDefaultPeriodSeconds;
}

std::chrono::seconds PluginTimeLimit(int64_t scriptTimeout) {
  return std::chrono::seconds(scriptTimeout > 0 ? std::min(scriptTimeout, kLongestSeconds) : kDefaultTimeLimitSeconds);
}

void AddNewPlugins(const PluginTable& plugins) {
  for (const auto& [key, item] : plugins) {
    if (Plugins.contains(key)) continue;
    quorvex3::MonitorItem& stored = Plugins[key] = item;
    // Done before the scheduler copies the item, so the frequency sent with the values matches the
    // period really used: a 0 from the server is reported as 60. Later changes to the entry in
    // Plugins do not reach the running scheduler.
    stored.set_frequency(PluginPeriodSeconds(stored.frequency()));
    PluginsWithScheduler.insert_or_assign(key, PluginScheduler(stored)).first->second.Schedule();
  }
}

// Wraps runPlugin so that each of its early returns still gets a latency. The time covers checks,
// downloads and sending as well as the script itself.
void PluginRun(const quorvex3::MonitorItem& plugin) {
  const auto start = std::chrono::steady_clock::now();
  runPlugin(plugin);
  updateLatency(plugin.scriptname(), start);
}

}  // namespace agent::plugins
