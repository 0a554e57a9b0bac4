/*
 * Builds the local HTTP interface: a table of admin, profiling and push routes on listeners that
 * follow the configured body limit. StartHttp creates up to two listeners with the same routes,
 * one for the configured address and one for loopback, and serves the first on a task of its own
 * while the calling thread stays in the second. Each request goes to a handler that fills the
 * response, in some cases through a wrapper that first checks where the caller is. The handlers
 * work on process-wide state, such as the configuration, the logger and the CPU profiler, so both
 * listeners act on the same data.
 */
#include "http/server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gperftools/profiler.h>
#include <nlohmann/json.hpp>

#include "build_info.h"
#include "common/console.h"
#include "common/file.h"
#include "common/metrics.h"
#include "common/net.h"
#include "common/task.h"
#include "config/config.h"
#include "define/metrics.h"
#include "funcs/cpuhistory.h"
#include "funcs/iostat.h"
#include "http/baremetal.h"
#include "http/push.h"
#include "http/reply.h"
#include "http/stats.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/process.h"

namespace agent::http {
namespace {

constexpr char kLoopbackIp[] = "127.0.0.1";

// ---- admin routes ----

void handleListing(const Request&, Response& res) {
  // In a nested list whose elements are all pairs starting with a string, nlohmann::json sees an
  // object, so this becomes path -> description. Its keys come out sorted, not in the order
  // written here.
  ReplyJson(res, {
                     {"/api/config", "查看配置文件"},
                     {"/api/collect", "查看所有的监控项"},
                     {"/api/metrics", "获取监控数据"},
                     {"/api/update", "上传监控数据"},
                     {"/api/upload", "上传监控数据(新)"},
                     {"/api/stats", "查看统计信息"},
                     {"/api/version", "查看版本信息"},
                     {"/api/reload", "重新加载配置"},
                     {"/api/cache", "缓存查询"},
                     {"/debug/pprof", "pprof性能检测"},
                     {"/debug/transfer", "用于配置动态修改调试"},
                     {"/debug/zk", "用于配置动态修改zk地址"},
                 });
}

// Without an "addr" parameter the address is the empty string, which is passed on like any other.
// The reply repeats the address as a JSON string.
void handleDebugTransfer(const Request& req, Response& res) {
  std::string addr = req.get_param_value("addr");
  config::SetTransferNs(addr);  // the name service follows it from its next refresh
  ReplyJson(res, addr);
}

void handleDebugZk(const Request& req, Response& res) {
  std::string addr = req.get_param_value("addr");
  config::SetZk(addr);
  ReplyJson(res, addr);
}

void handleConfig(const Request&, Response& res) { ReplyJsonText(res, config::ConfigJson(*config::Config())); }

void handleCollect(const Request&, Response& res) { ReplyJsonText(res, define::MetricOverviewJSON()); }

void handleVersion(const Request&, Response& res) {
  ReplyJson(res, {{"commitNo", build::kRevision}, {"status", "running"}, {"version", build::kVersion}});
}

// A file that cannot be read, parsed or checked leaves the running
// configuration and logger as they are: the operator gets the reason instead
// of a dead agent.
void handleReload(const Request&, Response& res) {
  const std::string path = config::ConfigFile();
  // Returning on failure before InitLogger is what keeps the running logger in place.
  if (auto reloaded = config::ReloadConfig(path, true); !reloaded) {
    std::string reason = fmt::format("reload failed: {}", reloaded.error());
    log::ERROR("[http][router]", reason);
    ReplyText(res, reason, 500);
    return;
  }
  // Fetched after the reload, so that the logger below is set up from the new settings, not from
  // those in force when the request came in.
  const auto loaded = config::Config();
  log::INFO("[http][router] reload config,set the loglevel to", loaded->log.loglevel);
  log::InitLogger(loaded->log.logdir, loaded->log.logprefix, loaded->log.logsuffix, loaded->log.logsize,
                  loaded->log.loglevel);
  ReplyText(res, "ok");
}

// The disk sample table: device -> [newest, older], an empty slot as null,
// each sample's keys in field order.
std::string diskStatsJson(const funcs::DiskStatsTable& table) {
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them and lose the
  // field order.
  auto out = nlohmann::ordered_json::object();
  for (const auto& [device, pair] : table) {
    auto samples = nlohmann::ordered_json::array();
    for (const auto& slot : pair) {
      if (!slot) {
        // The null holds the slot's place, so a reader can still tell the newest sample from the
        // older one by position.
        samples.push_back(nullptr);
        continue;
      }
      const sys::DiskStats& s = *slot;
      samples.push_back({{"Major", s.Major},
                         {"Minor", s.Minor},
                         {"Device", s.Device},
                         {"ReadRequests", s.ReadRequests},
                         {"ReadMerged", s.ReadMerged},
                         {"ReadSectors", s.ReadSectors},
                         {"MsecRead", s.MsecRead},
                         {"WriteRequests", s.WriteRequests},
                         {"WriteMerged", s.WriteMerged},
                         {"WriteSectors", s.WriteSectors},
                         {"MsecWrite", s.MsecWrite},
                         {"IosInProgress", s.IosInProgress},
                         {"MsecTotal", s.MsecTotal},
                         {"MsecWeightedTotal", s.MsecWeightedTotal},
                         {"TS", FormatRfc3339(s.TS, true)}});
    }
    out[device] = std::move(samples);
  }
  // The same settings as DumpJson, which is not used because it takes the sorting type and the
  // conversion would reorder the keys.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void handleCache(const Request& req, Response& res) {
  const std::string type = req.get_param_value("type");
  if (type == "disk") {
    ReplyJsonText(res, diskStatsJson(funcs::GetDiskStats()));
  } else if (type == "proc") {
    ReplyJsonText(res, funcs::ProcStatsJson(funcs::GetProcStats()));
  } else {
    // A missing type ends here as well, since the parameter then reads as "". The status stays
    // 200, so a client has to look at the text.
    ReplyJson(res, "No this Map");
  }
}

// ---- profiling routes ----

void handleProfilingIndex(const Request&, Response& res) {
  static constexpr std::pair<const char*, const char*> kProfiles[] = {
      {"profile", "CPU profile over ?seconds=N (default 30), gperftools format"},
      {"heap", "heap sample of tcmalloc (needs TCMALLOC_SAMPLE_PARAMETER at start)"},
      {"threads", "the agent's threads with their names and states"},
      {"threadcreate", "number of threads"},
      {"cmdline", "the command line"},
      {"symbol", "address to symbol lookup (POST addresses joined by +)"},
      {"block", "not recorded by this agent"},
      {"mutex", "not recorded by this agent"},
      {"trace", "not recorded by this agent"},
  };
  std::string page = "<html><head><title>/debug/pprof/</title></head><body>\n<p>Profiles:</p>\n<ul>\n";
  // The name serves as both link and label. The links are relative, so they resolve under
  // "/debug/pprof/" thanks to the slash that ends the page's own path.
  for (const auto& [name, what] : kProfiles) page += fmt::format("<li><a href=\"{0}\">{0}</a>: {1}</li>\n", name, what);
  page += "</ul>\n</body></html>\n";
  // No status is set here; an unset one counts as 200.
  res.set_content(page, "text/html; charset=utf-8");
}

std::string threadList(const std::vector<ThreadInfo>& threads) {
  std::string out;
  for (const auto& thread : threads) out += fmt::format("{}\t{}\t{}\n", thread.id, thread.name, thread.state);
  return out;
}

void handleThreads(const Request&, Response& res) {
  auto threads = ListThreads();
  ReplyText(res, fmt::format("threads: {}\n{}", threads.size(), threadList(threads)));
}

void handleThreadCreate(const Request&, Response& res) {
  ReplyText(res, fmt::format("threadcreate profile: total {}\n", TaskCount()));
}

void handleCmdline(const Request&, Response& res) {
  // Arguments separated by NUL bytes, as the kernel keeps them.
  auto args = sys::Cmdline(getpid());
  if (!args) {
    ReplyText(res, args.error().text(), 500);
    return;
  }
  // The separator is given with its length because a view made from the literal alone would stop
  // at the NUL and be empty.
  ReplyText(res, fmt::format("{}", fmt::join(*args, std::string_view("\0", 1))));
}

// The fallback applies only when the parameter is absent. One that is present must parse to a
// number above zero, so "seconds=0" and "seconds=-5" are errors, not requests for the default.
Result<int64_t> secondsParam(const Request& req, int64_t fallback) {
  if (!req.has_param("seconds")) return fallback;
  auto seconds = sys::ParseNumber<int64_t>(req.get_param_value("seconds"));
  if (!seconds || *seconds <= 0) return Fail("seconds must be a positive whole number");
  return *seconds;
}

std::mutex cpuProfileMutex;  // one CPU profile at a time

// Takes a profile of the whole process through a temporary file: start the profiler, sleep, stop
// it, read the file back. The request is held open for the full duration, and the early exits
// after the file is created remove it first.
void handleCpuProfile(const Request& req, Response& res) {
  auto seconds = secondsParam(req, 30);
  if (!seconds) {
    ReplyText(res, seconds.error().text(), 400);
    return;
  }
  // Does not wait: a second request gets 409 at once. The lock is held until the handler returns,
  // so it covers reading the file as well as the sampling.
  std::unique_lock lock(cpuProfileMutex, std::try_to_lock);
  if (!lock) {
    ReplyText(res, "a CPU profile is already being taken\n", 409);
    return;
  }
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/agent-cpu-profile-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    ReplyText(res, ErrnoError("could not create the profile file", errno).text(), 500);
    return;
  }
  // Only the reserved name is needed; ProfilerStart opens the file by its path.
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    ReplyText(res, "could not enable CPU profiling\n", 500);
    return;
  }
  common::SteadyClock().SleepFor(std::chrono::seconds(*seconds));
  // Must come before the file is read, since stopping is what writes out the remaining samples and
  // closes the file.
  ProfilerStop();
  auto profile = common::file::ToString(path);
  // Removed before the result is examined, so that a failed read leaves no file behind either.
  unlink(path);
  if (!profile) {
    ReplyText(res, profile.error().text(), 500);
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(*profile, "application/octet-stream");
}

// An unset variable, zero, a negative number or text that does not begin with a number all count
// as off.
bool heapSamplingOn() {
  const char* rate = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  return rate && std::strtoll(rate, nullptr, 10) > 0;
}

// Has three outcomes, each with status 200: figures and advice when no sample can be had,
// statistics when the sampling rate is not set, otherwise the sample itself. A client tells them
// apart by the content type, text against octet-stream.
void handleHeap(const Request&, Response& res) {
  auto sample = TcmallocHeapSample();
  if (!sample) {
    auto figures = GetAllocatorFigures();
    ReplyText(res, fmt::format("heap profile: not available, tcmalloc is not the allocator; start the agent with "
                               "LD_PRELOAD=libtcmalloc.so.4 and TCMALLOC_SAMPLE_PARAMETER=524288 to take heap samples\n"
                               "allocated bytes: {}\nheap bytes: {}\n",
                               figures.allocated, figures.heap));
    return;
  }
  if (!heapSamplingOn()) {
    ReplyText(res,
              "heap profile: sampling is off; start the agent with TCMALLOC_SAMPLE_PARAMETER set "
              "(for example 524288) to take heap samples\n\n" +
                  TcmallocStats().value_or(""));
    return;
  }
  res.set_content(*sample, "application/octet-stream");
}

// Addresses joined by "+" (the body of a POST, the query of a GET), each
// answered as "0x<address> <symbol>" when the address is in a known symbol.
void handleSymbol(const Request& req, Response& res) {
  // The pprof tools only test whether this count is zero; any positive number says that lookups
  // are possible.
  std::string out = "num_symbols: 1\n";
  std::string_view words = req.body;
  if (req.method == "GET") {
    // Cut from the raw target because the query is a bare list of addresses, not name=value pairs,
    // and its plus signs have to survive as separators.
    auto query = req.target.find('?');
    words = query == std::string::npos ? std::string_view() : std::string_view(req.target).substr(query + 1);
  }
  while (!words.empty()) {
    auto end = words.find('+');
    // Without another "+", `end` is npos and the word is all that remains; the next line then
    // empties `words`, which ends the loop.
    std::string_view word = words.substr(0, end);
    words = end == std::string_view::npos ? std::string_view() : words.substr(end + 1);
    // std::from_chars accepts no "0x" prefix in base 16 and would stop after the zero.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t address = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    Dl_info info{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address read from the process's own maps, looked up.
    if (ec != std::errc() || ptr != word.data() + word.size() || dladdr(reinterpret_cast<void*>(address), &info) == 0 ||
        info.dli_sname == nullptr) {
      // Skips the word without failing the request. The whole word must be hexadecimal, so "4a1g"
      // is dropped because parsing stops at the g; so is an address for which dladdr finds no
      // symbol name.
      continue;
    }
    int status = 0;
    // Returns a malloc'ed buffer, or null when the name is not a mangled one, in which case the
    // raw name is printed. std::free accepts the null.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += fmt::format("{:#x} {}\n", address, status == 0 && demangled ? demangled : info.dli_sname);
    std::free(demangled);
  }
  ReplyText(res, out);
}

// The handler keeps the pointer, not a copy of the text, so the argument must live as long as the
// route; the callers pass string literals.
Handler notRecorded(const char* profile) {
  return [profile](const Request&, Response& res) {
    ReplyText(res, fmt::format("{} profile: not recorded by this agent; /debug/pprof/profile gives a CPU profile "
                               "and /debug/pprof/threads the threads\n",
                               profile));
  };
}

// serve comes back only when the bind failed or the listener ended, and both are treated as fatal:
// an agent without its interface does not carry on.
void serveOrExit(Listener& server, const std::string& host, int port) {
  auto served = serve(server, host, port);
  console::Fatalln("[ERROR][http][StartHttp] ", served ? Error("listener stopped") : served.error());
}

}  // namespace

// Wraps a handler so that the caller's address is checked at each request, before the handler
// runs. Any other caller gets 403 and the handler has no effect.
Handler LoopbackOnly(Handler handler) {
  return [handler = std::move(handler)](const Request& req, Response& res) {
    if (!common::net::IsLoopbackHost(req.remote_addr)) {
      ReplyJson(res, {{"message", "forbidden: this route answers only requests from the host itself"}}, 403);
      return;
    }
    handler(req, res);
  };
}

void registerProfiling(Listener& server) {
  server.Get("/debug/pprof/", LoopbackOnly(handleProfilingIndex));
  server.Get("/debug/pprof/heap", LoopbackOnly(handleHeap));
  server.Get("/debug/pprof/threads", LoopbackOnly(handleThreads));
  server.Get("/debug/pprof/block", LoopbackOnly(notRecorded("block")));
  server.Get("/debug/pprof/threadcreate", LoopbackOnly(handleThreadCreate));
  server.Get("/debug/pprof/cmdline", LoopbackOnly(handleCmdline));
  server.Get("/debug/pprof/profile", LoopbackOnly(handleCpuProfile));
  // Registered for both methods because handleSymbol reads the addresses from the query of a GET
  // and from the body of a POST.
  server.Get("/debug/pprof/symbol", LoopbackOnly(handleSymbol));
  server.Post("/debug/pprof/symbol", LoopbackOnly(handleSymbol));
  server.Get("/debug/pprof/trace", LoopbackOnly(notRecorded("trace")));
  server.Get("/debug/pprof/mutex", LoopbackOnly(notRecorded("mutex")));
}

// The routes that change the configuration or the logger (the two debug ones and the reload) are
// wrapped in LoopbackOnly; the others here, both pushes included, answer any caller that reaches
// the listener. A new route that alters the agent's settings belongs in the first group.
void router(Listener& server) {
  server.Get("/api", handleListing);
  server.Get("/debug/transfer", LoopbackOnly(handleDebugTransfer));
  server.Get("/debug/zk", LoopbackOnly(handleDebugZk));
  server.Get("/api/config", handleConfig);
  server.Get("/api/collect", handleCollect);
  server.Get("/api/version", handleVersion);
  server.Get("/api/stats", HandleStats);
  server.Get("/api/reload", LoopbackOnly(handleReload));
  server.Get("/api/metrics", HandleMetrics);
  server.Get("/api/cache", handleCache);
  server.Post("/api/update", HandleUpdate);
  // The third argument answers a request that is refused before HandleUpload runs, so that the
  // sender still gets the JSON shape with a return code.
  server.Post("/api/upload", HandleUpload, RefuseWithRetCode);
}

std::unique_ptr<Listener> newServer() {
  auto server = std::make_unique<Listener>();
  // Read at each request, so that a reload applies to the next one.
  server->followBodyLimit([] {
    const int64_t maxBody = config::Config()->http.max_body_bytes;
    // Zero or a negative setting means the default, not "no limit". The test precedes the cast,
    // which would turn a negative number into a huge size.
    return maxBody > 0 ? static_cast<size_t>(maxBody) : kDefaultMaxBodyBytes;
  });
  return server;
}

// Each call yields an independent listener with the full route table, which lets StartHttp serve
// two addresses.
std::unique_ptr<Listener> newAgentServer() {
  auto server = newServer();
  registerProfiling(*server);
  router(*server);
  return server;
}

// Returns at once with the error when the address cannot be bound; otherwise it stays in run() for
// as long as the listener works.
Result<> serve(Listener& server, const std::string& host, int port) {
  if (auto bound = server.bind(host, port); !bound) return bound;
  return server.run();
}

// With the interface enabled, this call keeps its thread for serving, so a caller has to do its
// other start-up work first or on another thread. Address and port are read once here; a later
// reload does not move the listeners.
void StartHttp() {
  const auto cfg = config::Config();
  if (!cfg->http.enabled) return;
  RegisterSelfMetrics(common::metrics::DefaultRegistry());

  const int port = static_cast<int>(cfg->http.listen_port);
  const std::string hostAddress = fmt::format("{}:{}", cfg->ip, port);
  const std::string loopbackAddress = fmt::format("{}:{}", kLoopbackIp, port);
  // Served until the process ends, never destroyed. When ip is the loopback
  // address itself, that address is served once (a second bind would fail).
  Listener* loopback = newAgentServer().release();
  Listener* host = cfg->ip == kLoopbackIp ? nullptr : newAgentServer().release();
  console::Println("[INFO][http][StartHttp] http listening", hostAddress, loopbackAddress);

  // On a task of its own because serving blocks. The address is copied into the closure, which
  // therefore does not depend on `cfg`.
  if (host) common::StartTask("http_host", [host, ip = cfg->ip, port] { serveOrExit(*host, ip, port); });
  // Has to precede the last call, which does not give the thread back.
  startHttp4BareMetal();
  serveOrExit(*loopback, kLoopbackIp, port);
}

}  // namespace agent::http
