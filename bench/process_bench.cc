// One pass of the process collectors on a host with 1,000 more processes:
// the benchmark starts them (sleeping children, ten of them under a watched
// name), measures the CPU time of ProcessMetricsSafe and ProcessStatus,
// together and each alone (the manual time is the process CPU time), beside
// the bare system calls such a pass needs, and kills them all at the end.
// A pass reads two files of every process, so its time follows the host's
// system-call cost: BM_NullSystemCall shows that cost, to compare machines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "funcs/procstat.h"
#include "talvern/log/log.h"
#include "toolkits/sys/process.h"
#include "watched/lists.h"

namespace {

constexpr int kChildren = 1000;
constexpr int kWatched = 10;  // children run under the watched name

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

pid_t Spawn(const std::string& path) {
  std::string program = path;
  std::string seconds = "100000";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

quorvex3::MonitorProcess Watch(const std::string& name, int32_t type) {
  quorvex3::MonitorProcess entry;
  entry.set_processname(name);
  entry.set_processtype(type);
  return entry;
}

// The extra processes, started once on first use and killed when the
// benchmark program ends.
class Children {
 public:
  Children() : dir_(std::filesystem::temp_directory_path() / "process_bench") {
    std::filesystem::create_directories(dir_);
    agent::log::InitLogger((dir_ / "log").string(), "", "", 50, "ERROR");
    const auto watched = dir_ / "bench-worker";
    std::filesystem::remove(watched);
    std::filesystem::create_symlink("/bin/sleep", watched);
    for (int i = 0; i < kChildren; ++i) {
      const pid_t pid = Spawn(i < kWatched ? watched.string() : "/bin/sleep");
      if (pid > 0) pids_.push_back(pid);
    }
    usleep(500 * 1000);  // let every child reach exec
    for (pid_t pid : pids_) agent::funcs::addProcessStat(pid, 0);
    // A typical watch list: one name with several processes, two absent ones.
    agent::watched::SetMonitorProcesses(
        {Watch("bench-worker", 1), Watch("sshd-absent", 1), Watch("absent-app.jar", 2)});
    // The kernel builds its /proc entries of a process on first access; a
    // running agent finds them built, so the measured passes do too.
    agent::funcs::ProcessMetricsSafe();
    agent::funcs::ProcessStatus();
  }
  ~Children() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    agent::log::Flush();
    std::filesystem::remove_all(dir_);
  }
  size_t Count() const { return pids_.size(); }

 private:
  std::filesystem::path dir_;
  std::vector<pid_t> pids_;
};

Children& ExtraProcesses() {
  static Children children;
  return children;
}

// Argument: 0 both collectors, 1 ProcessMetricsSafe only, 2 ProcessStatus only.
void BM_ProcessCollectorsPass(benchmark::State& state) {
  const Children& children = ExtraProcesses();
  const int64_t which = state.range(0);
  for (auto _ : state) {
    const double start = CpuSeconds();
    if (which != 2) benchmark::DoNotOptimize(agent::funcs::ProcessMetricsSafe());
    if (which != 1) benchmark::DoNotOptimize(agent::funcs::ProcessStatus());
    state.SetIterationTime(CpuSeconds() - start);
  }
  state.counters["children"] = static_cast<double>(children.Count());
}
BENCHMARK(BM_ProcessCollectorsPass)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The floor the collectors stand on: only the system calls that one pass
// cannot avoid (open, read, close of every process's cmdline and stat), so a
// machine's own system-call cost can be told from the collectors' work.
void BM_SystemCallFloor(benchmark::State& state) {
  ExtraProcesses();
  char path[64];
  char buffer[4096];
  for (auto _ : state) {
    const double start = CpuSeconds();
    for (const int32_t pid : agent::sys::Pids().value_or(std::vector<int32_t>{})) {
      for (const char* file : {"cmdline", "stat"}) {
        std::snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
        close(fd);
      }
    }
    state.SetIterationTime(CpuSeconds() - start);
  }
}
BENCHMARK(BM_SystemCallFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The cheapest system call there is, in CPU time.
void BM_NullSystemCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}
BENCHMARK(BM_NullSystemCall)->Unit(benchmark::kNanosecond);

}  // namespace
