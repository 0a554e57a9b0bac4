/*
 * Builds two views of the running agent: a JSON page of counters and an exposition of process,
 * allocator and request figures. Facts about the process start from one record read by the agent's
 * own pid; a reading that fails is left out or replaced by a fallback, so one failure does not
 * cost the whole page. The JSON page is built anew for each request under statsLocker. The
 * exposition pulls its process and runtime figures through collectors, so RegisterSelfMetrics has
 * to run on the default registry before a scrape can show them. Allocator figures come from
 * tcmalloc when it is found in the process, and from glibc otherwise.
 */
#include "http/stats.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <gperftools/malloc_extension.h>

#include "cache/fill_point.h"
#include "cache/senders.h"
#include "cache/spool_writer.h"
#include "common/file.h"
#include "define/counters.h"
#include "grpc/connection.h"
#include "http/push.h"
#include "http/reply.h"
#include "plugins/stats.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/process.h"

namespace agent::http {

// The counters read under this lock are separate atomics loaded one after another, so the lock
// alone does not make a page a snapshot of one moment. It is not recursive: code that holds it
// must not call setStatsuntime.
std::mutex statsLocker;

namespace {

// The agent's own process, found by its process id.
Result<sys::ProcessStat> selfStat() { return sys::ReadProcessStat(getpid()); }

// The process start as seconds since the epoch, to the millisecond.
Result<double> startSeconds(const sys::ProcessStat& stat) {
  // The kernel records a process start relative to boot, so the boot time is needed to place it on
  // the epoch. The division is done on doubles to keep the milliseconds: 1700000000123 gives
  // 1700000000.123.
  auto boot = sys::BootTime();
  if (!boot) return std::unexpected(boot.error());
  return static_cast<double>(sys::StartTimeMillis(stat, *boot)) / 1000;
}

// A figure that may have a fraction; whole values are written without one ("5", not "5.0").
nlohmann::json number(double value) {
  // Below 2^53 a whole double is exact and fits int64_t, so the cast loses nothing. Infinities and
  // NaN fail the first test and stay doubles, since casting them to an integer would be undefined.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return static_cast<int64_t>(value);
  }
  return value;
}

// The suffix is passed as an argument and not written into the format string, because fmt would
// take its braces for a replacement field.
std::string key(std::string_view name) { return fmt::format("{}{}", name, kStatsKeySuffix); }

int64_t load(const std::atomic<int64_t>& counter) { return counter.load(); }

// `kind` goes into the middle of each name: "transfer" gives
// "quorvex3.create.grpc.transfer.connections". The created count comes from a counter the caller
// passes, the other two figures from the pool itself at this moment.
void addPoolGroup(nlohmann::json& page, const char* group, const char* kind, const std::atomic<int64_t>& created,
                  const grpc::GrpcCache& pool) {
  auto& out = page[group];
  out[key(fmt::format("quorvex3.create.grpc.{}.connections", kind))] = load(created);
  out[key(fmt::format("quorvex3.current.grpc.{}.connections.num", kind))] = pool.GetConnNums();
  out[key(fmt::format("quorvex3.current.grpc.{}.connections.time", kind))] = pool.GetConnInfo();
}

// A failed reading leaves its key out, so a reader of the page must not count on the memory, CPU
// and start-time keys. The upload time and the task count are written in any case.
void addProcGroup(nlohmann::json& page) {
  auto& out = page["proc"];
  out[key("quorvex3.collect.LastUploadTime")] = load(define::LastUploadTime);
  if (auto mem = GetMemUsage()) out[key("quorvex3.collect.memUsage(m)")] = *mem;
  if (auto cpu = GetCPUPercent()) {
    // Rounds to two decimals by printing and parsing back: 12.3456 becomes "12.35" and then 12.35,
    // while 3.001 becomes "3.00" and is written as 3.
    out[key("quorvex3.collect.cpuPercent")] = number(std::strtod(fmt::format("{:.2f}", *cpu).c_str(), nullptr));
  }
  out[key("quorvex3.collect.tasks")] = TaskCount();
  if (auto created = GetCreateTime()) out[key("quorvex3.collect.startTime")] = FormatRfc3339(*created, false);
}

}  // namespace

// Indexing the page with a new name creates that group. The JSON object is a sorted map, so the
// order of the statements here does not show in the output, and the references to earlier groups
// stay valid while later ones are added.
nlohmann::json setStatsuntime() {
  std::lock_guard lock(statsLocker);
  nlohmann::json page = nlohmann::json::object();

  addPoolGroup(page, "transferconninfo", "transfer", define::TransferCreateGrpcConnections, grpc::GGrpcCache);
  addPoolGroup(page, "hbsconninfo", "hbs", define::HbsCreateGrpcConnections, grpc::HbsGrpcCache);

  auto& buildin = page["buildin"];
  buildin[key("quorvex3.collect.build.in.data")] = load(define::BuiltInProcesNum);
  buildin[key("quorvex3.collect.build.current.latency")] = load(define::BuiltInCurrentLatency);
  buildin[key("quorvex3.collect.build.max.latency")] = load(define::BuiltInMaxLatency);

  auto& plugin = page["plugin"];
  plugin[key("quorvex3.collect.plugin.current.latency")] = plugins::GetCurrentLatencyMap();
  plugin[key("quorvex3.collect.plugin.max.latency")] = plugins::GetMaxLantencyMap();
  plugin[key("quorvex3.collect.plugin.failed.num")] = plugins::GetFailedNumMap();

  // Loaded once into locals so that the total, success, failed and plugin figures of this group
  // agree with each other. The "buildin" group loaded its count separately and may differ
  // slightly.
  const int64_t builtIn = load(define::BuiltInProcesNum);
  const int64_t fromPlugins = load(define::PluginProcesNum);
  const int64_t success = load(define::TransferSuccessNum);
  auto& data = page["data"];
  data[key("quorvex3.collect.total.data")] = builtIn + fromPlugins;
  data[key("quorvex3.collect.success.data")] = success;
  // The distance between collected and sent values, without a sign: 100 + 20 collected and 115
  // sent give 5, and 123 sent would give 3.
  data[key("quorvex3.collect.failed.data")] =
      number(std::fabs(static_cast<double>(builtIn) + static_cast<double>(fromPlugins) - static_cast<double>(success)));
  data[key("quorvex3.collect.plugin.data")] = fromPlugins;
  data[key("quorvex3.retry.request")] = load(define::TransferRetryNum);
  data[key("quorvex3.gray.retry.request")] = load(define::TransferGrayRetryNum);
  data[key("quorvex3.fill.point.unmarshall.failed.nums")] = load(define::UnmarshalFailedNum);
  // Values the spool could not keep: no directory configured, a failed write, over resend.max_bytes.
  data[key("quorvex3.spool.dropped.nums")] = load(define::SpoolDroppedNum);
  data[key("quorvex3.spool.failed.nums")] = load(define::SpoolFailedNum);
  data[key("quorvex3.spool.removed.nums")] = load(define::SpoolRemovedNum);
  // Values the transfer servers refused alone, set aside in the spool's rejected file.
  data[key("quorvex3.transfer.rejected.nums")] = load(define::RejectedNum);

  auto& thirdpart = page["thirdpart"];
  thirdpart[key("quorvex3.thirdpart.success.data")] = load(define::ThirdPartSuccessNum);
  thirdpart[key("quorvex3.thirdpart.failed.req")] = load(define::ThirdPartFailedNum);
  thirdpart[key("quorvex3.thirdpart.invalid.points")] = load(define::ThirdPartInvalidPoints);
  thirdpart[key("quorvex3.thirdpart.transfer.current.latency")] = load(define::ThirdPartCurrentLatency);
  thirdpart[key("quorvex3.thirdpart.transfer.max.latency")] = load(define::ThirdPartMaxLatency);
  thirdpart[key("quorvex3.thirdpart.gray.success.data")] = load(define::ThirdPartGraySuccessNum);
  thirdpart[key("quorvex3.thirdpart.gray.transfer.current.latency")] = load(define::ThirdPartGrayCurrentLatency);
  thirdpart[key("quorvex3.thirdpart.gray.transfer.max.latency")] = load(define::ThirdPartGrayMaxLatency);
  thirdpart[key("quorvex3.thirdpart.gray.failed.req")] = load(define::ThirdPartGrayFailedNum);
  thirdpart[key("quorvex3.thirdpart.gray.invalid.points")] = load(define::ThirdPartGrayInvalidPoints);

  auto& transfer = page["transfer"];
  transfer[key("quorvex3.collect.transfer.current.latency")] = load(define::TransferCurrentLatency);
  transfer[key("quorvex3.collect.transfer.max.latency")] = load(define::TransferMaxLatency);

  addProcGroup(page);
  return page;
}

// The shift by 20 divides by 1048576 and drops the remainder, so 52.9 MiB is reported as 52.
Result<int32_t> GetMemUsage() {
  auto stat = selfStat();
  if (!stat) return std::unexpected(stat.error());
  return static_cast<int32_t>(sys::RssBytes(*stat) >> 20);
}

// An average over the whole life of the process, not the present load: 30 CPU seconds in 600
// seconds give 5. Several busy threads can take it above 100, as their CPU times add up.
Result<double> GetCPUPercent() {
  auto stat = selfStat();
  if (!stat) return std::unexpected(stat.error());
  auto start = startSeconds(*stat);
  if (!start) return std::unexpected(start.error());
  using namespace std::chrono;
  // The wall clock is needed here because the start is given in seconds since the epoch; a steady
  // clock has another origin.
  double now = duration<double>(system_clock::now().time_since_epoch()).count();
  double age = now - *start;
  // Guards the division below: when the clock and the computed start disagree, the age can come
  // out as zero or negative.
  if (age <= 0) return 0.0;
  return 100 * sys::ProcessCpuTimes(*stat).Total() / age;
}

Result<std::chrono::system_clock::time_point> GetCreateTime() {
  auto stat = selfStat();
  if (!stat) return std::unexpected(stat.error());
  auto boot = sys::BootTime();
  if (!boot) return std::unexpected(boot.error());
  // Integer division drops the milliseconds, so 1700000000987 gives second 1700000000.
  // startSeconds keeps them, which is why the two can differ by less than a second.
  return std::chrono::system_clock::time_point(std::chrono::seconds(sys::StartTimeMillis(*stat, *boot) / 1000));
}

std::vector<ThreadInfo> ListThreads() { return sys::ListThreadStatus(getpid()).value_or(std::vector<ThreadInfo>{}); }

// The calling thread exists, so 1 is the lowest answer that can be true; it stands in both for a
// failed read and for a smaller count.
int64_t TaskCount() {
  auto stat = selfStat();
  return stat ? std::max<int64_t>(stat->NumThreads, 1) : 1;
}

namespace {

// tcmalloc is found at run time, so that builds and tests without it (the
// sanitizer build) link the same code. The virtual calls on MallocExtension
// are exempt from UBSan's vptr check: that check needs the class's typeinfo,
// which only libtcmalloc defines, and the sanitizer build links no tcmalloc.
MallocExtension* tcmalloc() {
  // The lookup runs once, on the first call, and concurrent first callers wait for it. A null
  // result is kept too, so a tcmalloc loaded later would not be noticed.
  static MallocExtension* extension = [] {
    using Instance = MallocExtension* (*)();
    // dlsym takes the linker's name, so the C++ function MallocExtension::instance() has to be
    // given in its mangled form.
    auto instance = reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
    return instance ? instance() : nullptr;
  }();
  return extension;
}

// Empty both when tcmalloc is absent and when it does not know the property, so callers cannot
// tell the two apart.
[[gnu::no_sanitize("vptr")]] std::optional<size_t> tcmallocProperty(const char* name) {
  size_t value = 0;
  if (auto* extension = tcmalloc(); extension && extension->GetNumericProperty(name, &value)) return value;
  return std::nullopt;
}

}  // namespace

// A value means only that tcmalloc is in the process; whether it holds any sampled allocations
// depends on tcmalloc's sampling being switched on.
[[gnu::no_sanitize("vptr")]] std::optional<std::string> TcmallocHeapSample() {
  auto* extension = tcmalloc();
  if (!extension) return std::nullopt;
  std::string sample;
  extension->GetHeapSample(&sample);
  return sample;
}

[[gnu::no_sanitize("vptr")]] std::optional<std::string> TcmallocStats() {
  auto* extension = tcmalloc();
  if (!extension) return std::nullopt;
  std::string text(size_t{64} * 1024, '\0');
  extension->GetStats(text.data(), static_cast<int>(text.size()));
  // GetStats ends its text with a NUL within the given length, so one is found here; the resize
  // drops the unused rest of the 64 KiB buffer.
  text.resize(text.find('\0'));
  return text;
}

// The agent's live heap is about a megabyte, while tcmalloc by default lets
// its per-thread caches grow to 32 MiB in all and hands free pages back to
// the system slowly. Under a steady push load (HTTP workers, gRPC threads and
// the queue consumer each allocating and freeing values) the caches of the
// busiest threads kept growing, and the resident size with them, for tens of
// minutes, with nothing leaked. Bounded, the caches still serve the hot
// paths, and the resident size stays near the live heap plus the libraries.
[[gnu::no_sanitize("vptr")]] void BoundAllocatorCaches() {
  auto* extension = tcmalloc();
  if (!extension) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): once, at start-up, before the collector and network tasks start.
    mallopt(M_ARENA_MAX, 1);
    return;
  }
  // 4 << 20 is 4194304 bytes, a limit for the caches of all threads together and not for each one.
  extension->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", kThreadCacheBytes);
  extension->SetMemoryReleaseRate(10);  // the most eager release rate
}

AllocatorFigures GetAllocatorFigures() {
  // The first property also decides which allocator is reported: once tcmalloc answers it, glibc's
  // figures are not consulted, and a missing heap size becomes 0.
  if (auto allocated = tcmallocProperty("generic.current_allocated_bytes")) {
    return {static_cast<double>(*allocated), static_cast<double>(tcmallocProperty("generic.heap_size").value_or(0))};
  }
  // mallinfo2 has size_t fields, where the older mallinfo has int fields that wrap on large heaps.
  struct mallinfo2 info = mallinfo2();
  // Blocks that glibc maps directly are outside the arena figures, so hblkhd is added to both
  // sums. With 10 MiB of arena, 6 of them in use, and 2 MiB mapped, the result is 8 and 12 MiB.
  return {static_cast<double>(info.uordblks + info.hblkhd), static_cast<double>(info.arena + info.hblkhd)};
}

[[gnu::no_sanitize("vptr")]] void ReleaseFreeMemory() {
  if (auto* extension = tcmalloc()) {
    extension->ReleaseFreeMemory();
  } else {
    // The 0 asks glibc to keep no spare room at the top of the heap.
    malloc_trim(0);
  }
}

namespace {

using common::metrics::Family;
using common::metrics::MetricKind;
using common::metrics::Sample;

// Makes a family of exactly one sample with no labels, the shape that the process and runtime
// figures share.
void addFamily(std::vector<Family>& out, std::string name, std::string help, MetricKind kind, double value) {
  out.push_back(Family{std::move(name), std::move(help), kind, {Sample{.value = value}}});
}

// The standard process statistics; a figure that cannot be read is left out.
void collectProcess(std::vector<Family>& out) {
  // One record serves these families, so they describe the same moment and are missing together
  // when it cannot be read. The start time also needs the boot time and can be missing alone.
  if (auto stat = selfStat()) {
    addFamily(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricKind::Counter,
              sys::ProcessCpuTimes(*stat).Total());
    addFamily(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricKind::Gauge,
              static_cast<double>(stat->Vsize));
    addFamily(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricKind::Gauge,
              static_cast<double>(sys::RssBytes(*stat)));
    if (auto start = startSeconds(*stat)) {
      addFamily(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                MetricKind::Gauge, *start);
    }
  }
  if (auto fds = sys::OpenDescriptorCount(getpid())) {
    addFamily(out, "process_open_fds", "Number of open file descriptors.", MetricKind::Gauge,
              static_cast<double>(*fds));
  }
  // rlim_cur is the soft limit, the one at which opening another descriptor fails, so it is the
  // figure to compare with process_open_fds.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    addFamily(out, "process_max_fds", "Maximum number of open file descriptors.", MetricKind::Gauge,
              static_cast<double>(limit.rlim_cur));
  }
}

// These families are present in each collection, because TaskCount and GetAllocatorFigures fall
// back to other values and report no errors.
void collectRuntime(std::vector<Family>& out) {
  addFamily(out, "agent_threads", "Number of threads in the agent process.", MetricKind::Gauge,
            static_cast<double>(TaskCount()));
  auto figures = GetAllocatorFigures();
  addFamily(out, "agent_memory_allocated_bytes", "Bytes allocated by the agent and not yet freed.", MetricKind::Gauge,
            figures.allocated);
  addFamily(out, "agent_memory_heap_bytes", "Bytes of memory that the allocator holds from the system.",
            MetricKind::Gauge, figures.heap);
}

// The metrics route's own statistics.
struct RouteMetrics {
  // Labelled by method and status code in that order; HandleMetrics passes its values by position
  // and must keep to it.
  std::shared_ptr<common::metrics::CounterVec> requests;
  std::shared_ptr<common::metrics::Summary> duration;
  std::shared_ptr<common::metrics::Summary> requestSize;
  std::shared_ptr<common::metrics::Summary> responseSize;
};

// Registration and HandleMetrics must share these objects, or the exposition would show metrics
// that no request updates. They are made on first use and not deleted, so a request still running
// at process exit does not meet destroyed metrics.
RouteMetrics& routeMetrics() {
  static RouteMetrics* metrics = [] {
    using common::metrics::Opts;
    const common::metrics::LabelPairs handler{{"handler", "prometheus"}};
    auto opts = [&](const char* name, const char* help) {
      return Opts{.Namespace = "http", .Name = name, .Help = help, .ConstLabels = handler};
    };
    return new RouteMetrics{
        std::make_shared<common::metrics::CounterVec>(opts("requests_total", "Total number of HTTP requests made."),
                                                      std::vector<std::string>{"method", "code"}),
        std::make_shared<common::metrics::Summary>(
            opts("request_duration_microseconds", "The HTTP request latencies in microseconds.")),
        std::make_shared<common::metrics::Summary>(opts("request_size_bytes", "The HTTP request sizes in bytes.")),
        std::make_shared<common::metrics::Summary>(opts("response_size_bytes", "The HTTP response sizes in bytes.")),
    };
  }();
  return *metrics;
}

// The request's size as it came over the wire, near enough: request line,
// headers and body.
double requestSize(const Request& req) {
  // Separators are not counted: "GET", "/api/metrics" and "HTTP/1.1" make 3 + 12 + 8 = 23 before
  // headers and body.
  size_t size = req.method.size() + req.target.size() + req.version.size();
  for (const auto& [name, value] : req.headers) size += name.size() + value.size();
  return static_cast<double>(size + req.body.size());
}

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

void RegisterSelfMetrics(common::metrics::Registry& registry) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // The names listed here repeat those that the collector function emits; a family added to
    // collectProcess or collectRuntime has to be added to its list as well.
    registry.MustRegister(std::make_shared<common::metrics::FuncCollector>(
        std::vector<std::string>{"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                                 "process_virtual_memory_bytes", "process_resident_memory_bytes",
                                 "process_start_time_seconds"},
        collectProcess));
    registry.MustRegister(std::make_shared<common::metrics::FuncCollector>(
        std::vector<std::string>{"agent_threads", "agent_memory_allocated_bytes", "agent_memory_heap_bytes"},
        collectRuntime));
    auto& route = routeMetrics();
    registry.MustRegister(route.requests);
    registry.MustRegister(route.duration);
    registry.MustRegister(route.requestSize);
    registry.MustRegister(route.responseSize);
  });
}

void HandleMetrics(const Request& req, Response& res) {
  // A steady clock, so that a change of the system time during the request cannot distort the
  // duration.
  auto start = std::chrono::steady_clock::now();
  res.status = 200;
  res.set_content(common::metrics::DefaultRegistry().Expose(), "text/plain; version=0.0.4; charset=utf-8");
  // Counted after the page is made: a scrape shows the requests before it.
  auto& route = routeMetrics();
  // The status must be set by now, since it becomes a label: a GET is counted under "get" and
  // "200".
  route.requests->WithLabelValues({lower(req.method), fmt::format("{}", res.status)}).Inc();
  route.duration->Observe(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  route.requestSize->Observe(requestSize(req));
  route.responseSize->Observe(static_cast<double>(res.body.size()));
}

// The page is complete and statsLocker released before ReplyJson starts, so writing the reply does
// not hold up another page.
void HandleStats(const Request&, Response& res) { ReplyJson(res, setStatsuntime()); }

}  // namespace agent::http
