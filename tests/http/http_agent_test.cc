// The HTTP interface of the running agent binary, with a real ZooKeeper and
// the test server registered in it.
#include <signal.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "integration/agent_process.h"
#include "support/loopback_port.h"
#include "support/netns.h"
#include "support/promtool.h"
#include "support/raw_http.h"
#include "support/test_server_process.h"
#include "support/zk_server.h"

namespace agent::testing_ {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string kStatsSuffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

class HttpAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("http_agent_test." + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(server_.WaitForOutput("registered /quorvex3/heartbeat", 10s)) << server_.Output();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A configuration with the HTTP interface on `port`; collection is off so
  // that the counters stay as they were at start.
  std::string writeConfig(int port, bool httpEnabled = true, const std::string& ip = "127.0.0.1") {
    json config = {
        {"ip", ip},
        {"zk", zk_.ConnStr()},
        {"heartbeat", {{"ns", "/quorvex3/heartbeat"}, {"timeout", 2}, {"interval", 60}, {"alive_interval", 60}}},
        {"transfer", {{"ns", "/quorvex3/transfer"}, {"enabled", false}, {"timeout", 2}}},
        {"log", {{"logdir", (dir_ / "logs").string()}, {"loglevel", "INFO"}}},
        {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},  // never limit the test host
        {"http", {{"enabled", httpEnabled}, {"listen_port", port}}},
        {"package", {{"size", 100}, {"frequency", 10}, {"queuelen", 100}}},
        {"resend", {{"datadir", (dir_ / "spool").string()}, {"datadirgray", (dir_ / "spool_gray").string()}}},
    };
    const fs::path file = dir_ / "cfg.json";
    std::ofstream(file) << config.dump();
    return file.string();
  }

  fs::path dir_;
  ZkServer zk_;
  TestServerProcess server_{
      {"--zk", zk_.ConnStr(), "--register", "/quorvex3/transfer", "--register", "/quorvex3/heartbeat"}};
};

TEST_F(HttpAgentTest, AdminRoutesStatsAndExposition) {
  const int port = FreeLoopbackPort();
  AgentProcess agent({"-c", writeConfig(port)}, dir_.string());
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();
  // ip is the loopback address: served once, named twice.
  EXPECT_NE(
      agent.err().find(fmt::format("[INFO][http][StartHttp] http listening 127.0.0.1:{} 127.0.0.1:{}\n", port, port)),
      std::string::npos)
      << agent.err();

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10s);

  // The statistics page right after start: every counter 0, empty plugin tables.
  auto stats = client.Get("/api/stats");
  ASSERT_TRUE(stats);
  auto page = json::parse(stats->body);
  EXPECT_EQ(page.size(), 8u);
  EXPECT_EQ(page["buildin"]["quorvex3.collect.build.in.data" + kStatsSuffix], 0);
  EXPECT_EQ(page["data"]["quorvex3.collect.failed.data" + kStatsSuffix], 0);
  EXPECT_EQ(page["plugin"]["quorvex3.collect.plugin.failed.num" + kStatsSuffix], json::object());
  EXPECT_EQ(page["proc"]["quorvex3.collect.LastUploadTime" + kStatsSuffix], 0);
  EXPECT_GE(page["proc"]["quorvex3.collect.tasks" + kStatsSuffix].get<int64_t>(), 1);

  auto version = client.Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_TRUE(RE2::FullMatch(version->body, R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.4\.6"\})"))
      << version->body;

  auto listing = client.Get("/api");
  ASSERT_TRUE(listing);
  EXPECT_EQ(json::parse(listing->body).size(), 12u);
  EXPECT_NE(listing->body.find("\"/debug/pprof\":\"pprof性能检测\""), std::string::npos);

  EXPECT_EQ(client.Get("/api/cache?type=Disk")->body, "\"No this Map\"");
  EXPECT_TRUE(json::parse(client.Get("/api/cache?type=proc")->body).is_array());
  EXPECT_TRUE(json::parse(client.Get("/api/collect")->body).is_object());

  EXPECT_EQ(client.Get("/debug/zk")->body, "\"\"");
  EXPECT_EQ(json::parse(client.Get("/api/config")->body)["zk"], "");
  EXPECT_EQ(client.Post("/api/reload", "", "text/plain")->status, 404);

  // The metrics route: valid exposition, its own counter at 1 after one scrape.
  auto first = client.Get("/api/metrics");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.find("\nprocess_resident_memory_bytes "), std::string::npos);
  EXPECT_EQ(first->body.find("sys_host_memory_"), std::string::npos);  // no memory collection yet
  auto second = client.Get("/api/metrics");
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("http_requests_total{code=\"200\",handler=\"prometheus\",method=\"get\"} 1\n"),
            std::string::npos)
      << second->body;
  const auto verdict = PromtoolCheck(second->body);
  EXPECT_TRUE(verdict.status == 0 || verdict.status == 3) << verdict.output;

  // A reload of a broken file keeps the agent and its configuration.
  std::ofstream(dir_ / "cfg.json") << "{\"zk\": ";
  auto reload = client.Get("/api/reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 500);
  EXPECT_EQ(client.Get("/api/version")->status, 200);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

// The profilers as the agent binary links them (statically in a release build),
// and heap samples from tcmalloc, linked in or preloaded as the README says.
TEST_F(HttpAgentTest, ProfilingRoutesAnswerFromTheAgentBinary) {
  const int port = FreeLoopbackPort();
  const std::string preload = AGENT_TCMALLOC_PRELOAD;
  const bool tcmalloc = AGENT_TCMALLOC || !preload.empty();
  std::map<std::string, std::optional<std::string>> env = {{"TCMALLOC_SAMPLE_PARAMETER", "524288"}};
  if (!preload.empty()) env["LD_PRELOAD"] = preload;
  AgentProcess agent({"-c", writeConfig(port)}, dir_.string(), env);
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();
  httplib::Client client("127.0.0.1", port);

  auto profile = client.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200) << profile->body;
  // gperftools' binary profile starts with the header words 0, 3.
  ASSERT_GE(profile->body.size(), 3 * sizeof(uintptr_t));
  const auto* words = reinterpret_cast<const uintptr_t*>(profile->body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);

  auto heap = client.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 200);
  if (tcmalloc) {
    // tcmalloc's sample, not the fallback texts.
    EXPECT_TRUE(RE2::PartialMatch(heap->body, R"(^heap profile: +\d+: +\d+ \[)")) << heap->body.substr(0, 300);
  } else {  // the sanitizer build: no tcmalloc
    EXPECT_TRUE(heap->body.starts_with("heap profile: not available")) << heap->body.substr(0, 300);
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(HttpAgentTest, DisabledInterfaceOpensNoPort) {
  const int port = FreeLoopbackPort();
  AgentProcess agent({"-c", writeConfig(port, false)}, dir_.string());
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  EXPECT_FALSE(client.Get("/api/version"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(HttpAgentTest, TakenPortEndsTheAgent) {
  LoopbackPort taken(/*listening=*/true);
  AgentProcess agent({"-c", writeConfig(taken.port())}, dir_.string());
  EXPECT_EQ(agent.Wait(30s), 1);
  EXPECT_NE(agent.err().find("[ERROR][http][StartHttp] "), std::string::npos) << agent.err();
}

// AddressSanitizer holds freed memory in quarantine: the resident size of a
// sanitized agent says nothing about what it keeps.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

// The resident memory of a process, in KiB.
int64_t ResidentKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Status line and body of a response, without the headers that change.
std::string StatusAndBody(const std::string& response) {
  const size_t head = response.find("\r\n\r\n");
  if (head == std::string::npos) return response;
  return response.substr(0, response.find("\r\n")) + " " + response.substr(head + 4);
}

// One listener of the running agent against clients that send too much,
// too slowly or nothing at all: `postRoute` is a push route, `getRoute` a
// cheap route that answers 200.
void CheckHoldsUnderHostileClients(pid_t agent, const std::string& host, int port, const std::string& postRoute,
                                   const std::string& getRoute) {
  const auto exchange = [&](const std::string& from, const std::string& request) {
    RawConnection connection(from, host, port);
    EXPECT_TRUE(connection.connected()) << from;
    connection.Send(request);
    return connection.ReadResponse(5s);
  };
  const std::string get = fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", getRoute);
  const std::string post = fmt::format("POST {} HTTP/1.1\r\nHost: t\r\n", postRoute);
  std::string emptyBody;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(exchange("127.0.0.1", get).starts_with("HTTP/1.1 200")) << host;
    emptyBody = StatusAndBody(exchange("127.0.0.1", post + "Content-Length: 0\r\n\r\n"));
  }

  // Bodies over the limit: refused on their length, or while they are read.
  const std::string tooLarge = R"({"Message":"request body larger than 4194304 bytes","RetCode":110102})";
  const int64_t before = ResidentKiB(agent);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(StatusAndBody(exchange("127.0.0.1", post + "Content-Length: 400000000\r\n\r\n")),
              "HTTP/1.1 413 Content Too Large " + tooLarge);
    RawConnection chunked("127.0.0.1", host, port);
    ASSERT_TRUE(chunked.Send(post + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, '['));
    for (int sent = 0; sent < 128 && chunked.Send(chunk); ++sent) {
    }
    EXPECT_EQ(StatusAndBody(chunked.ReadResponse(5s)), "HTTP/1.1 413 Content Too Large " + tooLarge);
  }
  const int64_t after = ResidentKiB(agent);
  if (kResidentSizeTells) {
    EXPECT_LT(after - before, 6 * 1024) << "VmRSS " << before << " kB before, " << after << " kB after";
  }

  // A POST without Content-Length and not chunked is an empty body, answered
  // long before the request time-out.
  EXPECT_EQ(StatusAndBody(exchange("127.0.0.1", post + "\r\n")), emptyBody);

  // A kept-alive connection on which a new request begins is held to the
  // request time-out from then on, not to the idle one (600 s on the
  // bare-metal listener).
  RawConnection keptAlive("127.0.0.12", host, port);
  ASSERT_TRUE(keptAlive.Send(get));
  ASSERT_TRUE(keptAlive.ReadResponse(5s).starts_with("HTTP/1.1 200")) << host;
  ASSERT_TRUE(keptAlive.Send(get.substr(0, 6)));

  // 1,000 stalled connections from 8 addresses: half headers, or bodies that
  // never end.
  std::vector<RawConnection> stalled;
  for (int i = 0; i < 1000; ++i) {
    const std::string from = fmt::format("127.0.0.{}", 3 + i % 8);
    stalled.emplace_back(from, host, port);
    ASSERT_TRUE(stalled.back().connected()) << from << " connection " << i;
    stalled.back().Send(i % 2 ? post + "Content-Length: 1000\r\n\r\n{\"MetricValues\":[" : post + "Content-Le");
  }
  const auto opened = std::chrono::steady_clock::now();
  RawConnection fresh("127.0.0.11", host, port);
  ASSERT_TRUE(fresh.Send(get));
  // Answered well inside the request time-out, so the stalled connections do
  // not hold it up (within 1 s on a quiet machine; not asserted, machines are shared).
  EXPECT_TRUE(fresh.ReadResponse(5s).starts_with("HTTP/1.1 200")) << "no answer within 5 s on " << host;
  const auto freshMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened);
  std::printf("fresh request on %s answered %lld ms after 1,000 stalled connections opened\n", host.c_str(),
              static_cast<long long>(freshMs.count()));

  // Connections over the per-address bound are refused at once, the others
  // answered 408 and closed at the request time-out (10 s): in the route's
  // reply shape once the headers are whole.
  const auto timedOut = [](const std::string& body) { return "HTTP/1.1 408 Request Timeout " + body; };
  const std::string generic = timedOut(R"({"message":"request timed out: nothing came for 10 s"})");
  const std::string coded = timedOut(R"({"Message":"request timed out: nothing came for 10 s","RetCode":110102})");
  const auto untilDeadline = [&] {
    const auto left = opened + 15s - std::chrono::steady_clock::now();
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), 1ms);
  };
  int refused = 0;
  std::set<std::string> stallAnswers;
  for (auto& connection : stalled) {
    bool closed = false;
    const std::string got = connection.Read(untilDeadline(), &closed);
    EXPECT_TRUE(closed) << "a stalled connection still open after 15 s";
    if (got.starts_with("HTTP/1.1 429")) {
      ++refused;
    } else {
      stallAnswers.insert(StatusAndBody(got));
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, 1000);
  EXPECT_EQ(stallAnswers, (std::set<std::string>{generic, coded}));
  bool closed = false;
  EXPECT_EQ(StatusAndBody(keptAlive.Read(untilDeadline(), &closed)), generic);
  EXPECT_TRUE(closed) << "a kept-alive connection with half a request line still open after 15 s";
  EXPECT_TRUE(exchange("127.0.0.3", get).starts_with("HTTP/1.1 200"));
}

// Descriptors for a thousand connections and more.
void RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(HttpAgentTest, HostListenerHoldsUnderHostileClients) {
  RaiseDescriptorLimit();
  const int port = FreeLoopbackPort();
  // The host listener on 127.0.0.2, the loopback one beside it.
  AgentProcess agent({"-c", writeConfig(port, true, "127.0.0.2")}, dir_.string());
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();
  CheckHoldsUnderHostileClients(agent.pid(), "127.0.0.2", port, "/api/upload", "/api/version");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(HttpAgentTest, BareMetalListenerHoldsUnderHostileClients) {
  if (!InsideNamespace()) {
    if (!NamespacesAvailable()) GTEST_SKIP() << "no unprivileged network namespace (unshare -rn) on this machine";
    EXPECT_EQ(RunInsideNamespace("192.168.101.1"), 0);
    return;
  }
  RaiseDescriptorLimit();
  const int port = FreeLoopbackPort();
  AgentProcess agent({"-c", writeConfig(port)}, dir_.string());
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success", 20s)) << agent.err();
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    RawConnection probe("", "192.168.101.1", port);
    up = probe.connected();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "nothing listens on 192.168.101.1:" << port;
  CheckHoldsUnderHostileClients(agent.pid(), "192.168.101.1", port, "/upload", "/host");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
}  // namespace agent::testing_
