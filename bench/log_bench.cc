// Lines per second through the process-wide rotating logger.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "talvern/log/log.h"

namespace {

std::string logDir;  // set up and removed by thread 0

void StartLogger() {
  logDir = (std::filesystem::temp_directory_path() / "log_bench_XXXXXX").string();
  if (::mkdtemp(logDir.data()) == nullptr) std::abort();
  agent::log::InitLogger(logDir, "", "", 50, "INFO");
}

void StopLogger() {
  agent::log::Flush();
  std::filesystem::remove_all(logDir);
}

// A typical line with a couple of values.
void BM_InfoLine(benchmark::State& state) {
  if (state.thread_index() == 0) StartLogger();
  int64_t sent = 0;
  for (auto _ : state) {
    agent::log::INFOF("[grpc][Update] sent {} values to transfer: {}", ++sent, "127.0.0.1:8433");
  }
  if (state.thread_index() == 0) StopLogger();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLine)->Threads(1)->Threads(4)->UseRealTime();

// A DEBUG call at level INFO: dropped before it is formatted.
void BM_DroppedDebugLine(benchmark::State& state) {
  if (state.thread_index() == 0) StartLogger();
  int64_t sent = 0;
  for (auto _ : state) {
    agent::log::DEBUGF("[grpc][Update] sent {} values to transfer: {}", ++sent, "127.0.0.1:8433");
  }
  if (state.thread_index() == 0) StopLogger();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DroppedDebugLine)->Threads(1);

}  // namespace
