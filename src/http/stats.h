// The agent's view of itself: the statistics page of "/api/stats", the
// readings of its own process, and the exposition of "/api/metrics" with the
// process and runtime figures and the route's own request statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/metrics.h"
#include "http/message.h"
#include "toolkits/sys/process.h"

namespace agent::http {

// Follows every statistic name of the page; part of the key.
inline constexpr std::string_view kStatsKeySuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// Held while a page is built, so that pages are built one at a time.
extern std::mutex statsLocker;

// The statistics page: eight groups of counters, keys in ascending order.
nlohmann::json setStatsuntime();

// The agent's resident memory in whole MiB.
Result<int32_t> GetMemUsage();
// 100 x the agent's CPU seconds / the seconds since it started; 0 at age 0.
Result<double> GetCPUPercent();
// When the agent process started, to the second.
Result<std::chrono::system_clock::time_point> GetCreateTime();

// One thread of the agent process.
using ThreadInfo = sys::ThreadStatus;
// The agent's threads, by thread id; none when they cannot be listed.
std::vector<ThreadInfo> ListThreads();
// Threads that exist in the agent now; at least 1.
int64_t TaskCount();

// tcmalloc's heap sample and its statistics text, when tcmalloc is linked
// into the process; nullopt otherwise.
std::optional<std::string> TcmallocHeapSample();
std::optional<std::string> TcmallocStats();

// Bounds what the allocator keeps of freed memory. glibc's malloc (the
// agent's own) keeps one arena: with an arena per busy thread, a burst of
// connections, each served by a thread of its own, left tens of megabytes
// resident. tcmalloc (when preloaded for heap samples) keeps its per-thread
// caches to kThreadCacheBytes in all and gives free pages back promptly.
// Called once at start, before the tasks start.
inline constexpr size_t kThreadCacheBytes = size_t{4} << 20;
void BoundAllocatorCaches();

// Bytes in use by the program and bytes the allocator holds from the system:
// tcmalloc's figures when it is the allocator, glibc's otherwise.
struct AllocatorFigures {
  double allocated = 0;
  double heap = 0;
};
AllocatorFigures GetAllocatorFigures();

// Hands the allocator's free memory back to the system (tcmalloc's free
// pages, or glibc's trimmed heap).
void ReleaseFreeMemory();

// Registers the process and runtime collectors and the metrics route's own
// request statistics in `registry`. Only the first call registers.
void RegisterSelfMetrics(common::metrics::Registry& registry);

// "/api/metrics": the default registry in the text exposition format, and
// one more observation for the route's own statistics.
void HandleMetrics(const Request& req, Response& res);

// "/api/stats".
void HandleStats(const Request& req, Response& res);

}  // namespace agent::http
