/*
 * Turns facts about the agent, its updater, the download address, the transfer retries and the
 * spool into gauge values. The collectors do their own measuring through the helpers here: getPid
 * finds the process for the updater half of AgentMetrics, CheckAddr answers for
 * AgentAddrResolution, and getCmdOutBytes runs the size command of FilledDataMetrics. A failed
 * CPU, memory or spool reading is sent as 0, so a 0 in these series can also mean that the
 * measurement failed. Nothing is kept here between calls.
 */
#include "funcs/agentstat.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/file.h"
#include "common/http_client.h"
#include "common/random.h"
#include "config/config.h"
#include "define/counters.h"
#include "funcs/common.h"
#include "funcs/procstat.h"
#include "talvern/log/log.h"
#include "toolkits/sys/command.h"
#include "toolkits/sys/fields.h"

namespace agent::funcs {
namespace {

// `text` as one shell word.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the word, adds an
  // escaped quote and opens the word again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

constexpr auto kPgrepLimit = std::chrono::seconds(3);

MetricValue Gauge(std::string_view metric, double value) { return NewMetricValue(metric, "gauge", {}, value); }

}  // namespace

Result<std::string> getPid() {
  // The run's own error is of no interest: pgrep exits 1 when nothing matches.
  std::string output;
  // A command that cannot be started leaves `output` empty, so the caller gets the same "process
  // not exist" as when nothing matches.
  if (auto command = sys::Command::Start({"pgrep", {"-f", kUpdaterCommand}, false})) {
    (void)sys::CmdRunWithTimeout(*command, kPgrepLimit, common::RandInt(1000));
    output = command->Stdout();
  }
  const std::string_view pid = common::file::Trim(output);
  if (pid.empty()) return Fail("process not exist");
  // pgrep prints one pid per line and the outer whitespace is already trimmed, so a newline left
  // here stands between two pids.
  if (pid.find('\n') != std::string_view::npos) return Fail("multiple process");
  return std::string(pid);
}

Result<std::string> getCmdOutBytes(const std::string& command, std::chrono::milliseconds limit) {
  sys::ShellResult result = sys::RunShell(command, limit);
  // Tested before the error, so that a killed command is reported as a timeout even if an error is
  // set as well.
  if (result.outcome.timedOut) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:{} timeout, killed", command);
    return Fail("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (result.outcome.error) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:{} failed, error:{}", command, *result.outcome.error);
    return Fail("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  // The move is spelled out because a member of a local is not moved implicitly on return; without
  // it the whole output would be copied.
  return std::move(result.output);
}

bool CheckAddr(const std::string& address, std::chrono::milliseconds limit) {
  auto reply = common::http::Get(
      address,
      {.timeout = limit, .httpOnly = true, .keepBody = false, .caFile = config::DownloadCaFile(*config::Config())});
  // Only a failed request counts as unreachable; a reply with an error status such as 404 still
  // gives true.
  if (!reply) {
    log::ERRORF("[funcs][CheckAddr] GET {} failed: {}", address, reply.error());
    return false;
  }
  return true;
}

std::vector<MetricValue> AgentMetrics() {
  const int32_t self = ::getpid();
  auto cpu = getProcessStat(self);
  if (!cpu) log::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", cpu.error());
  const int32_t mem = GetMemUsage(self).value_or(0);
  // These three values are sent whatever the readings gave; alive is a constant 1, since running
  // this code is the proof.
  std::vector<MetricValue> values = {
      Gauge("sys.host.agent.alive", 1),
      Gauge("sys.host.agent.cpu.usage", cpu.value_or(0)),
      Gauge("sys.host.agent.memory.used", mem),
  };

  auto updater = getPid();
  if (!updater) {
    log::ERROR("[funcs][AgentMetrics] get agent update pid failed:", updater.error());
    // Without exactly one updater its two series are left out rather than sent as 0.
    return values;
  }
  const int32_t pid = sys::ParseNumber<int32_t>(*updater).value_or(0);
  auto ucpu = getProcessStat(pid);
  if (!ucpu) log::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", ucpu.error());
  values.push_back(Gauge("sys.host.agentupdate.cpu.usage", ucpu.value_or(0)));
  values.push_back(Gauge("sys.host.agentupdate.memory.used", GetMemUsage(pid).value_or(0)));
  return values;
}

std::vector<MetricValue> AgentAddrResolution() {
  const bool reachable = CheckAddr(config::Config()->plugin.wget);
  return {Gauge("sys.host.agent.addr.resolution", reachable ? 0 : 1)};
}

std::vector<MetricValue> AgentRetry() {
  return {
      Gauge("sys.host.agent.retry", static_cast<double>(define::TransferRetryNum.load())),
      Gauge("sys.host.agent.gray.retry", static_cast<double>(define::TransferGrayRetryNum.load())),
  };
}

std::vector<MetricValue> FilledDataMetrics() {
  const std::string dir = config::Config()->resend.datadir;
  double volume = 0;
  // A missing directory is reported as 0 without running du and without an error in the log.
  if (common::file::IsExist(dir)) {
    // The spool holds plain files only, so du prints one line.
    // Its error is not needed: a failed command leaves no number to parse.
    const std::string output =
        getCmdOutBytes(fmt::format("du -b {} | awk '{{print int($1/1024/1024)}}'", ShellQuoted(dir))).value_or("");
    // awk has already cut the size to whole MiB: 5767168 bytes are 5.5 MiB and arrive here as 5.
    auto parsed = sys::ParseNumber<double>(common::file::Trim(output));
    if (parsed) {
      volume = *parsed;
    } else {
      log::ERROR("[funcs][ProcessMetrics] number conversion of the spool size failed:", parsed.error());
    }
  }
  return {Gauge("sys.host.filled.data.volume", volume)};
}

}  // namespace agent::funcs
