// The agent's own cost of plugin runs of a trivial script: start, wait,
// decode and send to a local test server.
//
//   BM_PluginRun           one run after another: runs per second and the
//                          agent's CPU per run (target below 2 ms)
//   BM_TwentySchedulers    20 plugins on 1-second periods for 10 seconds
//
// The script's own CPU (the shell) is not the agent's and is reported apart.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "define/counters.h"
#include "plugins/scheduler.h"
#include "plugins/script.h"
#include "plugins/stats.h"
#include "support/test_server_process.h"
#include "talvern/log/log.h"

namespace agent::plugins {
namespace {

namespace fs = std::filesystem;

constexpr char kScript[] = "#!/bin/sh\necho '[{\"Tags\":\"k=v\",\"Value\":1}]'\n";

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct CpuTimes {
  double self = 0;      // the agent's threads
  double children = 0;  // the scripts, once reaped
  static CpuTimes Now() {
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return {Seconds(self.ru_utime) + Seconds(self.ru_stime), Seconds(children.ru_utime) + Seconds(children.ru_stime)};
  }
};

// A test server, a plugin directory holding the script and a configuration
// pointing at both; made once for the program.
class Setting {
 public:
  Setting() {
    std::string pattern = (fs::temp_directory_path() / "plugin_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    log::InitLogger(root_ + "/log", "bench_", ".log", 0, "ERROR");
    fs::create_directory(root_ + "/plugins");
    std::ofstream(root_ + "/plugins/bench.sh") << kScript;
    config::GlobalConfig record;
    record.ip = "10.1.2.3";
    record.transfer.addr = server_.address();
    record.transfer.timeout = 5;
    record.plugin.dir = root_ + "/plugins/";
    config::SetConfig(record);
  }
  ~Setting() { fs::remove_all(root_); }

  static quorvex3::MonitorItem Item(const std::string& metric) {
    quorvex3::MonitorItem item;
    item.set_scriptname("bench.sh");
    item.set_scriptmd5(Md5Hex(kScript));
    item.set_metricname(metric);
    item.set_frequency(1);
    item.set_scripttimeout(5);
    return item;
  }

 private:
  std::string root_;
  testing_::TestServerProcess server_;
};

Setting& TheSetting() {
  static Setting setting;
  return setting;
}

void Report(benchmark::State& state, int64_t runs, const CpuTimes& before, const CpuTimes& after) {
  const double n = static_cast<double>(runs > 0 ? runs : 1);
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["runs_per_s"] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
  state.counters["agent_cpu_ms_per_run"] = (after.self - before.self) * 1e3 / n;
  state.counters["script_cpu_ms_per_run"] = (after.children - before.children) * 1e3 / n;
}

void BM_PluginRun(benchmark::State& state) {
  TheSetting();
  const auto item = Setting::Item("bench.serial");
  PluginRun(item);  // warm: connection, file check
  const CpuTimes before = CpuTimes::Now();
  int64_t runs = 0;
  for (auto _ : state) {
    PluginRun(item);
    ++runs;
  }
  Report(state, runs, before, CpuTimes::Now());
}
BENCHMARK(BM_PluginRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_TwentySchedulers(benchmark::State& state) {
  TheSetting();
  constexpr int kPlugins = 20;
  constexpr auto kWindow = std::chrono::seconds(10);
  for (auto _ : state) {
    std::vector<PluginScheduler> schedulers;
    for (int i = 0; i < kPlugins; ++i) schedulers.emplace_back(Setting::Item("bench.sched" + std::to_string(i)));
    const int64_t valuesBefore = define::PluginProcesNum.load();
    const CpuTimes before = CpuTimes::Now();
    for (const auto& scheduler : schedulers) scheduler.Schedule();
    std::this_thread::sleep_for(kWindow);
    for (const auto& scheduler : schedulers) scheduler.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // runs in progress end
    // One value per run.
    Report(state, define::PluginProcesNum.load() - valuesBefore, before, CpuTimes::Now());
    state.counters["expected_runs"] = kPlugins * static_cast<double>(kWindow.count());
  }
}
BENCHMARK(BM_TwentySchedulers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace agent::plugins
