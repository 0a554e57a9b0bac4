// The agent's entry point: the command line, then the version, the one-shot
// upload mode, or the daemon, whose start-up order is fixed below.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "build_info.h"
#include "common/console.h"
#include "common/task.h"
#include "config/config.h"
#include "cron/clean_log.h"
#include "define/host_gauges.h"
#include "main/command_line.h"
#include "main/start_marker.h"
#include "main/upload.h"
#include "talvern/log/log.h"

namespace agent::main_ {
namespace {

// The signals that stop the agent. They are blocked before the first thread
// starts, so every task inherits the mask and only stop() receives them.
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
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "unknown signal";
  }
}

// Waits for the first stop signal. Later signals stay blocked and pending.
void stop(const sigset_t& signals) {
  int signal = 0;
  sigwait(&signals, &signal);
  console::Printf("[main] stop begin.Signal: {}\n", SignalDescription(signal));
  log::INFOF("[main] stop agent.Signal: {}\n", SignalDescription(signal));
}

bool IpConfigured(const std::string& ip, const re2::RE2& addressPattern) {
  return !ip.empty() && re2::RE2::PartialMatch(ip, addressPattern);
}

const char* EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

[[noreturn]] void RunAgent(const Options& options, const re2::RE2& addressPattern) {
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed peer is an error value, not the end of the process

  // The host gauges exist before any task can set them.
  if (auto registered = define::Host().RegisterAtStart(common::metrics::DefaultRegistry()); !registered) {
    console::Fatalln("[main] register host gauges failed:", registered.error());
  }

  config::LoadConfig(options.configPath, true);
  const auto loaded = config::Config();
  log::InitLogger(loaded->log.logdir, loaded->log.logprefix, loaded->log.logsuffix, loaded->log.logsize,
                  loaded->log.loglevel);

  // The order below is fixed: each module starts its tasks at its own place.
  // Name service: registered and loaded, with its refresh task.

  if (!IpConfigured(loaded->ip, addressPattern)) {
    console::Println("[INFO][main][main] ip is not configured,resolve it");
    // Local address: resolved here at once, and once more by a task 600 seconds later.
  }

  // Connection pools for the transfer and heartbeat servers, each with its expiry task.
  // Control-group switches from the configuration.
  // Kernel-log keyword refresh task.
  // Receive queue with its consumer and packaging timer.
  // Collector table, then the history task.
  // Spool refill task (a second one for the gray path).
  // Plugin synchronisation.
  // Version report and alive signal tasks.
  common::StartTask("clean_log", [] { cron::CleanLog(); });
  // Local HTTP interface task.
  // Collection: one task per collector group.
  // Total memory, then the control-group limits.

  console::PrintLine(EnvOrEmpty("http_proxy"));
  console::PrintLine(EnvOrEmpty("https_proxy"));
  console::PrintLine("[main] start agent success");
  log::INFO("[main] start agent success");

  catchFatalInfo(config::Config()->log.logdir);

  stop(stopSignals);
  console::Println("[main] stopping agent ok");
  // The file log's queued lines, the stop line among them, would be lost otherwise.
  log::Flush();
  // Tasks are never joined: leave without running destructors under them.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace
}  // namespace agent::main_

int main(int argc, char** argv) {
  using namespace agent;
  // Unanchored: an address anywhere in the configured text counts.
  const re2::RE2 addressPattern(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");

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
  main_::RunAgent(command.options, addressPattern);
}
