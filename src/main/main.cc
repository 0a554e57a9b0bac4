// The agent's entry point: the command line, then the version, the one-shot
// upload mode, or the daemon, whose start-up order is fixed below.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "build_info.h"
#include "cache/cache.h"
#include "cache/fill_point.h"
#include "cache/senders.h"
#include "cgroup/cgroup.h"
#include "common/console.h"
#include "common/task.h"
#include "config/config.h"
#include "config/ipcheck.h"
#include "cron/clean_log.h"
#include "cron/collector.h"
#include "cron/heartbeat.h"
#include "cron/klog.h"
#include "cron/plugins.h"
#include "define/host_gauges.h"
#include "grpc/connection.h"
#include "grpc/transfer.h"
#include "http/server.h"
#include "http/stats.h"
#include "main/command_line.h"
#include "main/service_manager.h"
#include "main/start_marker.h"
#include "main/upload.h"
#include "ns/ns.h"
#include "talvern/log/log.h"
#include "toolkits/sys/meminfo.h"

namespace agent::main_ {
namespace {

// The signals that stop the agent. They are blocked before the first thread
// starts, so every task inherits the mask and only the stop task receives
// them: from the first moment of start-up on, not only once it is done.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGQUIT);
  return signals;
}

const char* SignalDescription(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "unknown signal";
  }
}

// Set once the file log has its configured directory; a stop before that
// writes on the console only.
std::atomic<bool> fileLogReady{false};

// How long the stop may spend putting the values in memory into the spool.
constexpr std::chrono::seconds kStopSpoolLimit{3};

// Waits for the first stop signal. Later signals stay blocked and pending.
void stop(const sigset_t& signals) {
  int signal = 0;
  sigwait(&signals, &signal);
  console::Printf("[main] stop begin.Signal: {}\n", SignalDescription(signal));
  if (fileLogReady) log::INFOF("[main] stop agent.Signal: {}\n", SignalDescription(signal));
}

// The stop task: at the first stop signal, whenever it comes, the values
// still in memory go to the spool and the process ends with status 0.
void StartStopTask(const sigset_t& signals) {
  common::StartTask("stop", [signals] {
    stop(signals);
    const cache::StopSpoolCounts counts = cache::SpoolAtStop(kStopSpoolLimit);
    if (fileLogReady && counts.spooled + counts.notWritten > 0) {
      const std::string line =
          fmt::format("[main] stop: {} values in memory spooled, {} not written\n", counts.spooled, counts.notWritten);
      if (counts.notWritten > 0) {
        log::ERROR(line);
      } else {
        log::INFO(line);
      }
    }
    console::Println("[main] stopping agent ok");
    // The file log's queued lines, the stop lines among them, would be lost otherwise.
    if (fileLogReady) log::Flush();
    // Tasks are never joined: leave without running destructors under them.
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();  // _exit skips LeakSanitizer's own check at exit
#endif
    _exit(0);
  });
}

// The local address is resolved once more this long after start.
constexpr int64_t kSecondAddressResolution = 600;

#ifdef AGENT_SHORT_PAUSES
constexpr auto kNameRefresh = std::chrono::seconds(1);  // whole-agent tests see a refresh soon
#else
constexpr auto kNameRefresh = ns::kRefreshPeriod;
#endif

const char* EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

[[noreturn]] void RunAgent(const Options& options) {
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  StartStopTask(stopSignals);
  signal(SIGPIPE, SIG_IGN);  // a closed peer is an error value, not the end of the process
  http::BoundAllocatorCaches();

  // The gauges exist before any task can set them.
  auto& registry = common::metrics::DefaultRegistry();
  for (auto registered : {define::Host().RegisterAtStart(registry), grpc::RegisterConnGauges(registry)}) {
    if (!registered) console::Fatalln("[main] register gauges failed:", registered.error());
  }

  config::LoadConfig(options.configPath, true);
  const auto loaded = config::Config();
  log::InitLogger(loaded->log.logdir, loaded->log.logprefix, loaded->log.logsuffix, loaded->log.logsize,
                  loaded->log.loglevel);
  fileLogReady = true;
  if (loaded->tls.enabled && loaded->plugin.wget.starts_with("http://")) {
    // The digests come over TLS and still decide whether a script runs.
    log::WARNF("[main] plugin.wget {} is plain HTTP: scripts are fetched without authentication\n",
               loaded->plugin.wget);
  }

  // Before the agent's tasks start, so that each of them inherits the nice
  // value; StartCGroup sets it again on every thread there is by then.
  cgroup::SetPriority(static_cast<int>(::getpid()), cgroup::kAgentNice);

  // The order below is fixed: each module starts its tasks at its own place.
  ns::InitNameService(kNameRefresh);

  if (!config::IpConfigured(loaded->ip)) {
    console::Println("[INFO][main][main] ip is not configured,resolve it");
    config::InitLocalIp(true);
    common::StartTask("resolve_ip", [] {
      common::SleepSeconds(kSecondAddressResolution);
      config::InitLocalIp(false);
    });
  }

  // The connection pools exist from the start; each gets its expiry sweep.
  grpc::GGrpcCache.ClearExpireConns("transferns");
  grpc::HbsGrpcCache.ClearExpireConns("heartbeatns");
  cgroup::SetCGroupSwitch();
  common::StartTask("klog_conf", [] { cron::UpdateKlogConf(); });

  cache::SetSenders({grpc::Update, grpc::UpdateGary});
  const auto startup = config::Config();  // the address may have been resolved above
  auto& receive = cache::InitReceiveDataCache(startup->package.queuelen);
  receive.StoreMetricValue(startup->package.queuelen);

  cron::BuildMappers();
  cron::InitDataHistory();

  cache::FillPointTimmer(startup->resend.datadir);
  if (!startup->transfer.gray.empty()) cache::FillPointTimmer(startup->resend.datadirgray);

  cron::SyncMinePlugins();
  common::StartTask("report_version", [] { cron::ReportVersion(); });
  common::StartTask("heartbeat_alive", [] { cron::UpdateHeartbeatAlive(); });
  common::StartTask("clean_log", [] { cron::CleanLog(); });
  common::StartTask("http", [] { http::StartHttp(); });

  // The packaging ticks start just before the collector groups: a group
  // whose period meets the timer's then puts its values on the queue a
  // moment after a tick, within the consumer's slack, and one wake-up of the
  // consumer batches and sends them.
  receive.PackageDataTimer(startup->package.frequency);
  cron::Collect();

  uint64_t memTotal = 0;  // KiB
  if (auto mem = sys::MemInfo()) {
    memTotal = mem->MemTotal;
  } else {
    log::ERROR("[main] get memory info failed:", mem.error());
  }
  cgroup::DeleteCGroupsMountPoint();
  cgroup::StartCGroup(memTotal);

  console::PrintLine(EnvOrEmpty("http_proxy"));
  console::PrintLine(EnvOrEmpty("https_proxy"));
  console::PrintLine("[main] start agent success");
  log::INFO("[main] start agent success");

  catchFatalInfo(config::Config()->log.logdir);
  NotifyReady();

  // The stop task ends the process.
  for (;;) ::pause();
}

}  // namespace
}  // namespace agent::main_

int main(int argc, char** argv) {
  using namespace agent;
#ifdef AGENT_SHORT_PAUSES
  common::SetDeliveryPauseScale(0.001);
#endif
  const std::vector<std::string> args(argv, argv + argc);
  const std::string program = args.empty() ? std::string() : args[0];
  auto command = main_::ParseCommandLine(args, main_::DefaultConfigPath(program, main_::WorkingDirectory()));
  if (command.exitStatus) {
    std::fputs(command.message.c_str(), stderr);
    return *command.exitStatus;
  }
  if (command.options.version) {
    console::PrintLine(build::kVersion);
    return 0;
  }
  if (command.options.upload) return main_::RunUpload(command.options.configPath, command.options.data);
  main_::RunAgent(command.options);
}
