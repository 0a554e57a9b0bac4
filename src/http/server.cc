#include "http/server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <nlohmann/json.hpp>

#include "build_info.h"
#include "common/console.h"
#include "common/file.h"
#include "common/metrics.h"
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

namespace agent::http {
namespace {

constexpr char kLoopbackIp[] = "127.0.0.1";

// The listeners wait for a slow peer as long as it takes; poll() takes whole
// milliseconds in an int, so "no time-out" is a week.
constexpr auto kNoTimeout = std::chrono::hours(24 * 7);

// Runs each connection on an idle worker, or on a new one when none is idle,
// so that a slow client never holds up the others. Workers beyond the first
// few leave after a minute without work, so an idle agent keeps few threads.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  static constexpr size_t kMaxWorkers = 256;  // later connections wait for a free worker
  static constexpr size_t kSpareWorkers = 2;
  static constexpr auto kIdleExit = std::chrono::minutes(1);

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(state_->mu);
    state_->jobs.push_back(std::move(fn));
    if (state_->jobs.size() <= state_->idle || state_->workers >= kMaxWorkers) {
      state_->wake.notify_one();
      return;
    }
    ++state_->workers;
    try {
      std::thread([state = state_] { work(*state); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection waits for a running worker.
      --state_->workers;
      state_->wake.notify_one();
    }
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->done.wait(lock, [&] { return state_->workers == 0; });
  }

 private:
  // Shared with the workers, which may still be leaving when the pool is gone.
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
    size_t workers = 0;
    bool stopping = false;
  };

  static void work(State& state) {
    pthread_setname_np(pthread_self(), "http_conn");
    std::unique_lock lock(state.mu);
    while (true) {
      if (!state.jobs.empty()) {
        auto job = std::move(state.jobs.front());
        state.jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      if (state.stopping) break;
      ++state.idle;
      bool woken = state.wake.wait_for(lock, kIdleExit, [&] { return state.stopping || !state.jobs.empty(); });
      --state.idle;
      if (!woken && state.workers > kSpareWorkers) break;
    }
    --state.workers;
    state.done.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The recovery layer: a handler that throws gets status 500 and a report on
// standard error; the listener goes on serving.
void recover(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  console::Printf("[ERROR][http][recover] {} {} failed: {}", req.method, req.path, what);
  res.headers.clear();
  ReplyText(res, "Internal Server Error\n", 500);
}

// ---- admin routes ----

void handleListing(const httplib::Request&, httplib::Response& res) {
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

void handleDebugTransfer(const httplib::Request& req, httplib::Response& res) {
  std::string addr = req.get_param_value("addr");
  config::UpdateConfig([&](config::GlobalConfig& record) { record.transfer.ns = addr; });
  ReplyJson(res, addr);
}

void handleDebugZk(const httplib::Request& req, httplib::Response& res) {
  std::string addr = req.get_param_value("addr");
  config::UpdateConfig([&](config::GlobalConfig& record) { record.zk = addr; });
  ReplyJson(res, addr);
}

void handleConfig(const httplib::Request&, httplib::Response& res) {
  ReplyJsonText(res, config::ConfigJson(*config::Config()));
}

void handleCollect(const httplib::Request&, httplib::Response& res) {
  ReplyJsonText(res, define::MetricOverviewJSON());
}

void handleVersion(const httplib::Request&, httplib::Response& res) {
  ReplyJson(res, {{"commitNo", build::kRevision}, {"status", "running"}, {"version", build::kVersion}});
}

// A file that cannot be read, parsed or checked leaves the running
// configuration and logger as they are: the operator gets the reason instead
// of a dead agent.
void handleReload(const httplib::Request&, httplib::Response& res) {
  const std::string path = config::ConfigFile();
  if (auto reloaded = config::ReloadConfig(path, true); !reloaded) {
    std::string reason = fmt::format("reload failed: {}", reloaded.error());
    log::ERROR("[http][router]", reason);
    ReplyText(res, reason, 500);
    return;
  }
  const auto loaded = config::Config();
  log::INFO("[http][router] reload config,set the loglevel to", loaded->log.loglevel);
  log::InitLogger(loaded->log.logdir, loaded->log.logprefix, loaded->log.logsuffix, loaded->log.logsize,
                  loaded->log.loglevel);
  ReplyText(res, "ok");
}

// The disk sample table: device -> [newest, older], an empty slot as null,
// each sample's keys in field order.
std::string diskStatsJson(const funcs::DiskStatsTable& table) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [device, pair] : table) {
    auto samples = nlohmann::ordered_json::array();
    for (const auto& slot : pair) {
      if (!slot) {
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
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void handleCache(const httplib::Request& req, httplib::Response& res) {
  const std::string type = req.get_param_value("type");
  if (type == "disk") {
    ReplyJsonText(res, diskStatsJson(funcs::GetDiskStats()));
  } else if (type == "proc") {
    ReplyJsonText(res, funcs::ProcStatsJson(funcs::GetProcStats()));
  } else {
    ReplyJson(res, "No this Map");
  }
}

// ---- profiling routes ----

void handleProfilingIndex(const httplib::Request&, httplib::Response& res) {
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
  for (const auto& [name, what] : kProfiles) page += fmt::format("<li><a href=\"{0}\">{0}</a>: {1}</li>\n", name, what);
  page += "</ul>\n</body></html>\n";
  res.set_content(page, "text/html; charset=utf-8");
}

std::string threadList(const std::vector<ThreadInfo>& threads) {
  std::string out;
  for (const auto& thread : threads) out += fmt::format("{}\t{}\t{}\n", thread.id, thread.name, thread.state);
  return out;
}

void handleThreads(const httplib::Request&, httplib::Response& res) {
  auto threads = ListThreads();
  ReplyText(res, fmt::format("threads: {}\n{}", threads.size(), threadList(threads)));
}

void handleThreadCreate(const httplib::Request&, httplib::Response& res) {
  ReplyText(res, fmt::format("threadcreate profile: total {}\n", TaskCount()));
}

void handleCmdline(const httplib::Request&, httplib::Response& res) {
  // Arguments separated by NUL bytes, as the kernel keeps them.
  auto cmdline = common::file::ToString("/proc/self/cmdline");
  if (!cmdline) {
    ReplyText(res, cmdline.error().text(), 500);
    return;
  }
  if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
  ReplyText(res, *cmdline);
}

Result<int64_t> secondsParam(const httplib::Request& req, int64_t fallback) {
  if (!req.has_param("seconds")) return fallback;
  auto seconds = sys::ParseNumber<int64_t>(req.get_param_value("seconds"));
  if (!seconds || *seconds <= 0) return Fail("seconds must be a positive whole number");
  return *seconds;
}

std::mutex cpuProfileMutex;  // one CPU profile at a time

void handleCpuProfile(const httplib::Request& req, httplib::Response& res) {
  auto seconds = secondsParam(req, 30);
  if (!seconds) {
    ReplyText(res, seconds.error().text(), 400);
    return;
  }
  std::unique_lock lock(cpuProfileMutex, std::try_to_lock);
  if (!lock) {
    ReplyText(res, "a CPU profile is already being taken\n", 409);
    return;
  }
  char path[] = "/tmp/agent-cpu-profile-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    ReplyText(res, ErrnoError("could not create the profile file", errno).text(), 500);
    return;
  }
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    ReplyText(res, "could not enable CPU profiling\n", 500);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  ProfilerStop();
  auto profile = common::file::ToString(path);
  unlink(path);
  if (!profile) {
    ReplyText(res, profile.error().text(), 500);
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(*profile, "application/octet-stream");
}

bool heapSamplingOn() {
  const char* rate = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  return rate && std::strtoll(rate, nullptr, 10) > 0;
}

void handleHeap(const httplib::Request&, httplib::Response& res) {
  auto sample = TcmallocHeapSample();
  if (!sample) {
    auto figures = GetAllocatorFigures();
    ReplyText(res, fmt::format("heap profile: not available, tcmalloc is not linked into this build\n"
                               "allocated bytes: {}\nheap bytes: {}\n",
                               figures.allocated, figures.heap));
    return;
  }
  if (!heapSamplingOn()) {
    ReplyText(res, "heap profile: sampling is off; start the agent with TCMALLOC_SAMPLE_PARAMETER set "
                   "(for example 524288) to take heap samples\n\n" +
                       TcmallocStats().value_or(""));
    return;
  }
  res.set_content(*sample, "application/octet-stream");
}

// Addresses joined by "+" (the body of a POST, the query of a GET), each
// answered as "0x<address> <symbol>" when the address is in a known symbol.
void handleSymbol(const httplib::Request& req, httplib::Response& res) {
  std::string out = "num_symbols: 1\n";
  std::string_view words = req.body;
  if (req.method == "GET") {
    auto query = req.target.find('?');
    words = query == std::string::npos ? std::string_view() : std::string_view(req.target).substr(query + 1);
  }
  while (!words.empty()) {
    auto end = words.find('+');
    std::string_view word = words.substr(0, end);
    words = end == std::string_view::npos ? std::string_view() : words.substr(end + 1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t address = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    Dl_info info{};
    if (ec != std::errc() || ptr != word.data() + word.size() ||
        dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) {
      continue;
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += fmt::format("{:#x} {}\n", address, status == 0 && demangled ? demangled : info.dli_sname);
    std::free(demangled);
  }
  ReplyText(res, out);
}

httplib::Server::Handler notRecorded(const char* profile) {
  return [profile](const httplib::Request&, httplib::Response& res) {
    ReplyText(res, fmt::format("{} profile: not recorded by this agent; /debug/pprof/profile gives a CPU profile "
                               "and /debug/pprof/threads the threads\n",
                               profile));
  };
}

// SO_REUSEADDR only: with SO_REUSEPORT, as the library sets by default, a
// second agent could bind a taken port.
void reuseAddressOnly(socket_t sock) {
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void serveOrExit(httplib::Server& server, const std::string& host, int port) {
  auto served = serve(server, host, port);
  console::Fatalln("[ERROR][http][StartHttp] ", served ? Error("listener stopped") : served.error());
}

}  // namespace

bool IsLoopback(std::string_view remoteAddr) {
  if (remoteAddr.starts_with("::ffff:")) remoteAddr.remove_prefix(7);
  return remoteAddr.starts_with("127.") || remoteAddr == "::1";
}

httplib::Server::Handler LoopbackOnly(httplib::Server::Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!IsLoopback(req.remote_addr)) {
      ReplyJson(res, {{"message", "forbidden: this route answers only requests from the host itself"}}, 403);
      return;
    }
    handler(req, res);
  };
}

void registerProfiling(httplib::Server& server) {
  server.Get("/debug/pprof/", LoopbackOnly(handleProfilingIndex));
  server.Get("/debug/pprof/heap", LoopbackOnly(handleHeap));
  server.Get("/debug/pprof/threads", LoopbackOnly(handleThreads));
  server.Get("/debug/pprof/block", LoopbackOnly(notRecorded("block")));
  server.Get("/debug/pprof/threadcreate", LoopbackOnly(handleThreadCreate));
  server.Get("/debug/pprof/cmdline", LoopbackOnly(handleCmdline));
  server.Get("/debug/pprof/profile", LoopbackOnly(handleCpuProfile));
  server.Get("/debug/pprof/symbol", LoopbackOnly(handleSymbol));
  server.Post("/debug/pprof/symbol", LoopbackOnly(handleSymbol));
  server.Get("/debug/pprof/trace", LoopbackOnly(notRecorded("trace")));
  server.Get("/debug/pprof/mutex", LoopbackOnly(notRecorded("mutex")));
}

void router(httplib::Server& server) {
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
  server.Post("/api/upload", HandleUpload);
}

std::unique_ptr<httplib::Server> newServer() {
  auto server = std::make_unique<httplib::Server>();
  server->set_exception_handler(recover);
  server->set_socket_options(reuseAddressOnly);
  // Without it every request after the first on a kept-alive connection
  // waits for the peer's delayed acknowledgement (about 40 ms).
  server->set_tcp_nodelay(true);
  server->set_read_timeout(kNoTimeout);
  server->set_write_timeout(kNoTimeout);
  server->set_keep_alive_max_count(1 << 20);
  server->new_task_queue = [] { return new ConnectionPool; };
  return server;
}

std::unique_ptr<httplib::Server> newAgentServer() {
  auto server = newServer();
  registerProfiling(*server);
  router(*server);
  return server;
}

Result<> serve(httplib::Server& server, const std::string& host, int port) {
  socket_t listening = INVALID_SOCKET;
  server.set_socket_options([&listening](socket_t sock) {
    reuseAddressOnly(sock);
    listening = sock;  // the last socket tried is the one bound
  });
  if (!server.bind_to_port(host, port)) {
    return std::unexpected(ErrnoError(fmt::format("listen tcp {}:{}: bind", host, port), errno));
  }
  server.set_socket_options(reuseAddressOnly);
  // The library listens with a backlog of 5: a burst of new clients would see
  // dropped connection attempts, each retried only after a second.
  listen(listening, SOMAXCONN);
  if (!server.listen_after_bind()) return Fail(fmt::format("serving {}:{} failed", host, port));
  return {};
}

void StartHttp() {
  const auto cfg = config::Config();
  if (!cfg->http.enabled) return;
  RegisterSelfMetrics(common::metrics::DefaultRegistry());

  const int port = static_cast<int>(cfg->http.listen_port);
  const std::string hostAddress = fmt::format("{}:{}", cfg->ip, port);
  const std::string loopbackAddress = fmt::format("{}:{}", kLoopbackIp, port);
  // Served until the process ends, never destroyed. When ip is the loopback
  // address itself, that address is served once (a second bind would fail).
  httplib::Server* loopback = newAgentServer().release();
  httplib::Server* host = cfg->ip == kLoopbackIp ? nullptr : newAgentServer().release();
  console::Println("[INFO][http][StartHttp] http listening", hostAddress, loopbackAddress);

  if (host) common::StartTask("http_host", [host, ip = cfg->ip, port] { serveOrExit(*host, ip, port); });
  startHttp4BareMetal();
  serveOrExit(*loopback, kLoopbackIp, port);
}

}  // namespace agent::http
