// One full pass of the host collectors and their refreshers on this machine's
// real /proc: CPU time per pass (the manual time is the process CPU time), and
// the resident memory after many passes, which must not grow with them.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "funcs/cpuhistory.h"
#include "funcs/cpustat.h"
#include "funcs/dfstat.h"
#include "funcs/ifstat.h"
#include "funcs/iostat.h"
#include "funcs/loadavg.h"
#include "funcs/meminfo.h"
#include "talvern/log/log.h"
#include "toolkits/sys/kernel_release.h"

namespace {

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Resident memory in KiB, from /proc/self/statm.
double ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

void Pass() {
  using namespace agent::funcs;
  (void)UpdateCpuStat();
  (void)UpdateDiskStats();
  (void)UpdateIfStats();
  benchmark::DoNotOptimize(CpuMetrics());
  benchmark::DoNotOptimize(MemMetrics());
  benchmark::DoNotOptimize(LoadAvgMetrics());
  benchmark::DoNotOptimize(NetMetrics());
  benchmark::DoNotOptimize(IOStatsMetrics());
  benchmark::DoNotOptimize(DfMetrics());
}

void BM_CollectorPass(benchmark::State& state) {
  const std::string logDir = (std::filesystem::temp_directory_path() / "collectors_bench").string();
  agent::log::InitLogger(logDir, "", "", 50, "ERROR");
  agent::config::GlobalConfig record;
  record.collector.ifaceprefix = {"eth", "ens", "lo"};
  agent::config::SetConfig(record);
  utsname name{};
  if (uname(&name) == 0) agent::sys::SetReleaseVersion(name.release);

  for (int i = 0; i < 10; ++i) Pass();  // histories filled, gauges registered
  const double residentBefore = ResidentKiB();
  for (auto _ : state) {
    const double start = CpuSeconds();
    Pass();
    state.SetIterationTime(CpuSeconds() - start);
  }
  state.counters["rss_growth_kib"] = ResidentKiB() - residentBefore;
  agent::log::Flush();
  std::filesystem::remove_all(logDir);
}
BENCHMARK(BM_CollectorPass)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
