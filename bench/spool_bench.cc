// Values per second through the spool: writing batches of 1000 values, and
// reading a file back into batches that go to a sender that does nothing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "cache/fill_point.h"
#include "cache/senders.h"
#include "cache/spool_writer.h"

namespace {

using agent::MetricBatch;
using agent::MetricValue;

constexpr int kBatchSize = 1000;
constexpr int kFileValues = 20000;

// A directory of its own, removed afterwards.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to sit in a writable
    // string that afterwards holds the real directory name.
    path = (std::filesystem::temp_directory_path() / "spool_bench_XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Values as the collectors make them.
MetricBatch Values(int count) {
  // Tags repeat after 64 values and the timestamp moves on by one second per 100 values: i = 1234
  // gives cpu18, 23.4 and 1700000012.
  MetricBatch batch;
  for (int i = 0; i < count; ++i) {
    MetricValue* value = batch.Add();
    value->set_metric("sys.host.cpu.usage");
    value->set_endpoint("10.120.33.47");
    value->set_tags("cpu=cpu" + std::to_string(i % 64));
    value->set_value(i % 1000 / 10.0);
    value->set_timestamp(1700000000 + i / 100);
    value->set_metrictype("gauge");
    value->set_frequency(10);
  }
  return batch;
}

void BM_SpoolWrite(benchmark::State& state) {
  const TempDir dir;
  const std::string path = dir.path + "/1700000000";
  // Built once before the loop, so the timing covers storing the batch and not making it.
  const MetricBatch batch = Values(kBatchSize);
  int64_t written = 0;
  for (auto _ : state) {
    agent::cache::StoreThroughBuff(path, batch);
    // Removal follows batches 100, 200 and so on, with the clock stopped, so the file takes at
    // most 100000 values before it starts again.
    if (++written % 100 == 0) {  // keep the file small
      state.PauseTiming();
      std::filesystem::remove(path);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatchSize);
}
BENCHMARK(BM_SpoolWrite);

void BM_SpoolReadAndParse(benchmark::State& state) {
  const TempDir dir;
  const std::string path = dir.path + "/1700000000";
  std::string content;
  for (const MetricValue& value : Values(kFileValues)) agent::cache::AppendSpoolRecord(content, value);
  // A pause that returns at once keeps waiting out of the measured time.
  agent::cache::SetRefillPause([](std::chrono::milliseconds) {});
  // Both senders report success without looking at the batch, so no time goes into sending.
  agent::cache::SetSenders(
      {[](MetricBatch&, int) -> agent::Result<> { return {}; }, [](MetricBatch&) -> agent::Result<> { return {}; }});
  for (auto _ : state) {
    state.PauseTiming();
    // The temporary stream closes at the end of this statement, so the whole content is written
    // out before the clock resumes and the read begins.
    std::ofstream(path) << content;
    state.ResumeTiming();
    if (!agent::cache::ReadThroughBuff(path)) state.SkipWithError("not delivered");
  }
  state.SetItemsProcessed(state.iterations() * kFileValues);
}
BENCHMARK(BM_SpoolReadAndParse);

// The record parser alone.
void BM_SpoolParseRecord(benchmark::State& state) {
  std::string line;
  agent::cache::AppendSpoolRecord(line, Values(1)[0]);
  line.pop_back();
  // One value serves all iterations, which keeps its construction out of the loop.
  MetricValue value;
  for (auto _ : state) {
    if (!agent::cache::ParseSpoolRecord(line, value)) state.SkipWithError("parse failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpoolParseRecord);

}  // namespace
