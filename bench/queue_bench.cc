// Values per second through the receive queue: put, the consumer task, the
// batch, and a sender that accepts every batch at once (target: one million
// per second). The second benchmark times the consumer's own work alone, which
// the scheduling of two busy threads on a shared machine does not blur.
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "cache/cache.h"
#include "cache/senders.h"
#include "config/config.h"
#include "talvern/log/log.h"

namespace {

using namespace agent;

constexpr int64_t kPackageSize = 1000;
constexpr int64_t kQueueLen = 100000;

std::atomic<int64_t> delivered{0};

void Setup() {
  static const bool done = [] {
    // Values dropped by a saturated queue are logged; keep those lines out of the working directory.
    log::InitLogger((std::filesystem::temp_directory_path() / "queue_bench_log").string(), "queue_bench_", ".log", 50,
                    "INFO");
    config::GlobalConfig record;
    record.package.size = kPackageSize;
    record.package.queuelen = kQueueLen;
    config::SetConfig(record);
    cache::SetSenders({
        [](MetricBatch& batch, int) -> Result<> {
          delivered += batch.size();
          return {};
        },
        [](MetricBatch&) -> Result<> { return {}; },
    });
    return true;
  }();
  benchmark::DoNotOptimize(done);
}

cache::ReceiveData* NewQueue(int64_t queueLen) {
  auto hooks = cache::ReceiveData::DefaultHooks();
  hooks.randomPause = [](int64_t) {};
  return new cache::ReceiveData(queueLen, std::move(hooks));
}

std::unique_ptr<MetricValue> NewValue() {
  auto value = std::make_unique<MetricValue>();
  value->set_metric("sys.host.cpu.usage");
  value->set_endpoint("10.1.2.3");
  value->set_value(12.5);
  return value;
}

void BM_PutConsumeBatch(benchmark::State& state) {
  Setup();
  // One queue for the whole program: its consumer task never ends.
  static cache::ReceiveData* queue = [] {
    auto* q = NewQueue(kQueueLen);
    q->StoreMetricValue(kQueueLen);
    return q;
  }();
  const int64_t deliveredBefore = delivered.load();
  for (auto _ : state) queue->Put(NewValue());
  // The run ends when the consumer has taken everything.
  while (queue->QueueLength() > 0) std::this_thread::yield();
  state.SetItemsProcessed(state.iterations());
  // Values in sent batches; the rest wait in the current batch, or were
  // dropped had the queue been full with producers waiting.
  state.counters["delivered"] =
      benchmark::Counter(static_cast<double>(delivered.load() - deliveredBefore), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PutConsumeBatch)->UseRealTime();

void BM_ConsumerAlone(benchmark::State& state) {
  Setup();
  constexpr int kRound = 10000;
  static cache::ReceiveData* queue = NewQueue(kRound);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kRound; ++i) queue->Put(NewValue());
    state.ResumeTiming();
    for (int i = 0; i < kRound; ++i) queue->consumeOne(kRound);
  }
  state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_ConsumerAlone);

}  // namespace
