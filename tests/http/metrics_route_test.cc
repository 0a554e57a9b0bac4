// The exposition route and the profiling routes, served in-process.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include "common/metrics.h"
#include "http/server.h"
#include "http/stats.h"
#include "support/promtool.h"
#include "support/served_listener.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;

class Routes : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test gets its own server and port. The self
  // metrics are registered before serving starts, so even the first request finds them.
  void SetUp() override {
    RegisterSelfMetrics(common::metrics::DefaultRegistry());
    port_ = serving_.emplace(*server_).port();
  }
  // Ends the serving while server_ still exists, since serving_ was built on a reference to it.
  void TearDown() override { serving_.reset(); }
  // Each call makes a new client, so no connection is carried from one request to the next.
  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    // A CPU profile is answered only after the seconds it covers, so the client must be willing to
    // wait longer than that.
    client.set_read_timeout(20s);
    return client.Get(path);
  }

  std::unique_ptr<Listener> server_ = newAgentServer();
  int port_ = 0;
  // Declared after server_ so that it is also destroyed first if TearDown has not emptied it.
  std::optional<testing_::ServedListener> serving_;
};

TEST_F(Routes, ExpositionShowsProcessFiguresAndCountsItsOwnRequests) {
  auto first = Get("/api/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* family : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                             "process_virtual_memory_bytes", "process_resident_memory_bytes",
                             "process_start_time_seconds", "agent_threads", "agent_memory_allocated_bytes"}) {
    // The leading newline ties the name to the start of a line, so a HELP or TYPE line, where the
    // name follows other words, does not match. The value may look like 1.7e+09; a minus sign
    // fails the match, which also rules out negative figures.
    EXPECT_TRUE(RE2::PartialMatch(first->body, std::string("\n") + family + " [0-9.e+]+\n")) << family;
  }
  EXPECT_NE(first->body.find("# TYPE http_request_duration_microseconds summary\n"), std::string::npos);
  // A request is counted only once its own body has been written, so the first exposition shows a
  // count of 0 for its handler and no http_requests_total line at all.
  EXPECT_NE(first->body.find("http_request_size_bytes_count{handler=\"prometheus\"} 0\n"), std::string::npos);
  EXPECT_EQ(first->body.find("http_requests_total"), std::string::npos);
  EXPECT_EQ(first->body.find("sys_host_memory"), std::string::npos);

  auto second = Get("/api/metrics");
  ASSERT_TRUE(second);
  // The count is 1 and not 2: the second answer includes the first request but not itself.
  EXPECT_NE(second->body.find("http_requests_total{code=\"200\",handler=\"prometheus\",method=\"get\"} 1\n"),
            std::string::npos)
      << second->body;
  EXPECT_NE(second->body.find("http_response_size_bytes_count{handler=\"prometheus\"} 1\n"), std::string::npos);
  EXPECT_NE(second->body.find("http_request_duration_microseconds{handler=\"prometheus\",quantile=\"0.99\"} "),
            std::string::npos);

  // promtool exits with 3 when the text parses but its linter has remarks on it, for example on
  // naming, so both 0 and 3 mean a readable exposition.
  const auto verdict = testing_::PromtoolCheck(second->body);
  EXPECT_TRUE(verdict.status == 0 || verdict.status == 3) << verdict.output << "\n" << second->body;
}

TEST_F(Routes, ProfilingRoutesAllAnswer) {
  for (const char* path : {"/debug/pprof/", "/debug/pprof/heap", "/debug/pprof/block", "/debug/pprof/threadcreate",
                           "/debug/pprof/symbol", "/debug/pprof/trace", "/debug/pprof/mutex"}) {
    auto res = Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->body.empty()) << path;
  }

  auto threads = Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_TRUE(RE2::PartialMatch(threads->body, R"(^threads: \d+\n)")) << threads->body;
  // The thread that writes this list is at work on the request, so it has to find itself in the
  // running state.
  EXPECT_NE(threads->body.find("\thttp_conn\tR (running)\n"), std::string::npos) << threads->body;

  auto cmdline = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // The routes are served in-process, so the command line is that of this test program.
  EXPECT_NE(cmdline->body.find("metrics_route_test"), std::string::npos);

  httplib::Client client("127.0.0.1", port_);
  auto self = reinterpret_cast<uintptr_t>(&getpid);  // exported by the C library
  // The pprof symbol protocol takes addresses in hex joined by "+". The second one, 0x1, lies in
  // no function, yet the first must still be resolved.
  auto symbol = client.Post("/debug/pprof/symbol", fmt::format("{:#x}+0x1", self), "text/plain");
  ASSERT_TRUE(symbol);
  // In that protocol the number only says that symbols are available. It stays 1 although two
  // addresses were posted.
  EXPECT_TRUE(symbol->body.starts_with("num_symbols: 1\n"));
  EXPECT_NE(symbol->body.find("getpid"), std::string::npos) << symbol->body;
}

TEST_F(Routes, CpuProfileOverTheAskedSeconds) {
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=x")->status, 400);
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=0")->status, 400);

  auto started = std::chrono::steady_clock::now();
  auto profile = Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  // The clock was read before the request was sent, so an answer that came before the asked second
  // was over would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(profile->status, 200);
  EXPECT_EQ(profile->get_header_value("Content-Type"), "application/octet-stream");
  // gperftools' binary profile starts with the header words 0, 3, 0.
  ASSERT_GE(profile->body.size(), 3 * sizeof(uintptr_t));
  // The header words have the size and byte order of this machine, which is also the one that
  // wrote them, so they can be read in place.
  const auto* words = reinterpret_cast<const uintptr_t*>(profile->body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
}

}  // namespace
}  // namespace agent::http
