// Cost of building one metric value, done for every sample every collector takes.
#include <benchmark/benchmark.h>

#include "define/metrics.h"
#include "funcs/common.h"

namespace {

void BM_NewMetricValueTwoTags(benchmark::State& state) {
  double value = 12.345;
  for (auto _ : state) {
    auto metric =
        agent::funcs::NewMetricValue(agent::define::CpuUsage.Name, "gauge", {"cpu=cpu12", "host=web-01"}, value);
    benchmark::DoNotOptimize(metric);
    value += 0.7;
  }
}
BENCHMARK(BM_NewMetricValueTwoTags);

}  // namespace
