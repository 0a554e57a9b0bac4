/*
 * Exercises the metrics the agent reports about itself: its own and its updater's CPU and memory,
 * whether the plugin address answers, the retry counters and the size of the resend spool. The
 * collectors take their input from process-wide state, so the tests first set the configuration,
 * the counters, environment variables or child processes and then call them. Values are checked
 * through the returned list, and failures through the captured log, because a collector that fails
 * still returns a list.
 */
#include "funcs/agentstat.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "config/config.h"
#include "define/counters.h"
#include "funcs/child_process.h"
#include "funcs/procstat.h"
#include "support/background_http.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_::ErrorText;
using testing_::LogCapture;

// Returns the names in list order. Type and tags are checked on the way, so each test that calls
// this also asserts untagged gauges.
std::vector<std::string> Metrics(const std::vector<MetricValue>& values) {
  std::vector<std::string> names;
  for (const auto& v : values) {
    EXPECT_EQ(v.metrictype(), "gauge");
    EXPECT_EQ(v.tags(), "");
    names.push_back(v.metric());
  }
  return names;
}

TEST(GetCmdOutBytesTest, OutputFailureAndTimeLimit) {
  LogCapture log;
  EXPECT_EQ(getCmdOutBytes("echo hello; echo ignored >&2").value_or("?"), "hello\n");

  // The caller gets a short fixed text, while the command and its exit status go to the log only.
  EXPECT_EQ(ErrorText(getCmdOutBytes("echo partial; exit 3")), "[sys][getCmdOutBytes] exec cmd failed, error.");
  EXPECT_THAT(log.Text(), HasSubstr("[sys][getCmdOutBytes] exec cmd:echo partial; exit 3 failed, error:exit status 3"));

  // The 200 ms limit ends a 30 s sleep, and the error text differs from that of a command that
  // failed by itself.
  EXPECT_EQ(ErrorText(getCmdOutBytes("sleep 30", std::chrono::milliseconds(200))),
            "[sys][getCmdOutBytes] exec cmd timeout, killed.");
  EXPECT_THAT(log.Text(), HasSubstr("[sys][getCmdOutBytes] exec cmd:sleep 30 timeout, killed"));
}

// The updater is looked up on the whole host, so every case that starts one
// lives in this one test.
TEST(AgentMetricsTest, ThreeValuesWithoutOneUpdaterFiveWithIt) {
  LogCapture log;
  const std::vector<std::string> agentOnly = {"sys.host.agent.alive", "sys.host.agent.cpu.usage",
                                              "sys.host.agent.memory.used"};
  // Before the first refresh nothing is measured yet, and no updater runs.
  auto values = AgentMetrics();
  EXPECT_EQ(Metrics(values), agentOnly);
  EXPECT_EQ(values[0].value(), 1);
  // With no measurement stored for this process id, the CPU value is still reported, as 0, and the
  // reason is logged.
  EXPECT_EQ(values[1].value(), 0);
  EXPECT_GT(values[2].value(), 0);  // this test program's resident MiB
  EXPECT_THAT(log.Text(), HasSubstr("[funcs][AgentMetrics] get agent cpu by pid failed: [getProcessStat] "
                                    "GProcessCPUMap no this pid\n"));
  EXPECT_THAT(log.Text(), HasSubstr("[funcs][AgentMetrics] get agent update pid failed: process not exist\n"));

  const auto dir = std::filesystem::path(::testing::TempDir()) / fmt::format("agentstat_{}", ::getpid());
  // The updater is found by its command name, so /bin/sleep runs under that name through a link.
  // The constructor returns once /proc shows the new command line, so getPid can look for it at
  // once.
  testing_::ChildProcess updater(dir / "a" / kUpdaterCommand, "/bin/sleep", {"1000"});
  EXPECT_EQ(getPid().value_or("?"), std::to_string(updater.Pid()));

  UpdateProcessStat();  // measures the agent and the updater, one second each
  // Both processes need a stored measurement before AgentMetrics is asked again; without one the
  // five-value check would say little.
  ASSERT_TRUE(getProcessStat(::getpid()));
  ASSERT_TRUE(getProcessStat(updater.Pid()));
  values = AgentMetrics();
  EXPECT_THAT(Metrics(values),
              ElementsAre("sys.host.agent.alive", "sys.host.agent.cpu.usage", "sys.host.agent.memory.used",
                          "sys.host.agentupdate.cpu.usage", "sys.host.agentupdate.memory.used"));
  EXPECT_LT(values[3].value(), 5);  // a sleeping updater

  // The directory "b" allows a second link with the same file name, so two running processes
  // match.
  testing_::ChildProcess second(dir / "b" / kUpdaterCommand, "/bin/sleep", {"1000"});
  EXPECT_EQ(ErrorText(getPid()), "multiple process");
  // With two candidates neither is chosen: both updater values are left out and the list is back
  // to three.
  EXPECT_EQ(Metrics(AgentMetrics()), agentOnly);
  EXPECT_THAT(log.Text(), HasSubstr("[funcs][AgentMetrics] get agent update pid failed: multiple process\n"));
}

// An HTTP server on 127.0.0.1 that answers every GET with `status`.
class HttpServer {
 public:
  explicit HttpServer(int status) {
    // The handler is registered before serving starts, so the first request already finds it. The
    // count lets a test tell whether a request came through this server.
    server_.Get(".*", [this, status](const httplib::Request&, httplib::Response& response) {
      ++requests_;
      response.status = status;
    });
    port_ = serving_.emplace(server_).port();
  }
  int port() const { return port_; }
  int Requests() const { return requests_; }

 private:
  httplib::Server server_;
  // Atomic because the handler runs on a server thread while the test reads the count on its own.
  std::atomic<int> requests_{0};
  int port_ = 0;
  // Declared last and so destroyed first, while server_ and requests_, which the handler uses,
  // still exist.
  std::optional<testing_::BackgroundHttp> serving_;
};

TEST(CheckAddrTest, AnyAnswerIsReachable) {
  // A 404 is enough: the check asks whether something answers over HTTP, not whether the page
  // exists.
  HttpServer notFound(404);
  const std::string url = fmt::format("http://127.0.0.1:{}/plugins/", notFound.port());
  EXPECT_TRUE(CheckAddr(url));

  config::GlobalConfig record;
  record.plugin.wget = url;
  config::SetConfig(record);
  auto values = AgentAddrResolution();
  EXPECT_THAT(Metrics(values), ElementsAre("sys.host.agent.addr.resolution"));
  // The value is a failure flag: 0 when the configured address answers, 1 when it does not, as the
  // last check of this test shows.
  EXPECT_EQ(values[0].value(), 0);

  // Two different failures: binding without listening keeps the port taken but refuses
  // connections, while the silent port accepts one, so only the time limit of 300 ms ends that
  // check.
  testing_::LoopbackPort refused;       // bound, not listening
  testing_::LoopbackPort silent(true);  // accepts, never answers
  EXPECT_FALSE(CheckAddr(fmt::format("http://127.0.0.1:{}/", refused.port())));
  EXPECT_FALSE(CheckAddr(fmt::format("http://127.0.0.1:{}/", silent.port()), std::chrono::milliseconds(300)));
  EXPECT_FALSE(CheckAddr("not a url"));
  EXPECT_FALSE(CheckAddr("file:///etc/hostname"));  // only HTTP counts
  EXPECT_FALSE(CheckAddr(""));

  record.plugin.wget = fmt::format("http://127.0.0.1:{}/", refused.port());
  config::SetConfig(record);
  EXPECT_EQ(AgentAddrResolution()[0].value(), 1);
}

TEST(CheckAddrTest, LoopbackBypassesTheProxyOtherHostsUseIt) {
  HttpServer target(200);
  HttpServer proxy(200);
  // Nothing listens on this port, so a loopback check that went through the proxy would fail;
  // success shows that the proxy was bypassed.
  testing_::LoopbackPort deadProxy;
  const char* oldProxy = std::getenv("http_proxy");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = oldProxy != nullptr ? oldProxy : "";

  ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", deadProxy.port()).c_str(), 1);
  EXPECT_TRUE(CheckAddr(fmt::format("http://127.0.0.1:{}/", target.port())));
  EXPECT_TRUE(CheckAddr(fmt::format("http://localhost:{}/", target.port())));

  // A name that does not resolve is reached through the proxy (which answers for it).
  ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
  // The top-level name "invalid" is reserved and does not resolve, so only the proxy can have
  // answered; its count of 1 confirms that.
  EXPECT_TRUE(CheckAddr("http://plugins.example.invalid/agent/"));
  EXPECT_EQ(proxy.Requests(), 1);

  // An unset variable is removed again rather than set to an empty text, so later tests see the
  // environment as it was.
  if (oldProxy != nullptr) {
    ::setenv("http_proxy", saved.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
}

TEST(AgentRetryTest, ReportsBothRetryCounters) {
  // Two different numbers, so that swapped counters would show.
  define::TransferRetryNum = 7;
  define::TransferGrayRetryNum = 2;
  auto values = AgentRetry();
  EXPECT_THAT(Metrics(values), ElementsAre("sys.host.agent.retry", "sys.host.agent.gray.retry"));
  EXPECT_EQ(values[0].value(), 7);
  EXPECT_EQ(values[1].value(), 2);
}

TEST(FilledDataMetricsTest, SpoolSizeInWholeMiB) {
  LogCapture log;
  const auto dir = std::filesystem::path(::testing::TempDir()) / fmt::format("spool_{}", ::getpid());
  // Files left by an earlier run would add to the measured size.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // 3.5 MiB of data: the result must be 3.0, cut down and not rounded to 4. The temporary stream
  // closes at the end of the statement, so the file is complete before it is measured.
  std::ofstream(dir / "1700000000") << std::string(3 * 1024 * 1024 + 512 * 1024, 'x');

  config::GlobalConfig record;
  record.resend.datadir = dir.string();
  config::SetConfig(record);
  auto values = FilledDataMetrics();
  EXPECT_THAT(Metrics(values), ElementsAre("sys.host.filled.data.volume"));
  EXPECT_EQ(values[0].value(), 3.0);

  // A missing directory: 0, without running du.
  record.resend.datadir = (dir / "missing").string();
  config::SetConfig(record);
  EXPECT_EQ(FilledDataMetrics()[0].value(), 0);
  EXPECT_THAT(log.Text(), Not(HasSubstr("getCmdOutBytes")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("[funcs][ProcessMetrics]")));

  // The directory reaches du as one word, whatever it holds.
  const auto odd = dir / "with space;$(touch x)'q";
  // The name holds a space, a semicolon, a command substitution and a single quote, each of which
  // would split or alter an unquoted shell word.
  std::filesystem::create_directories(odd);
  std::ofstream(odd / "1700000000") << std::string(2 * 1024 * 1024, 'x');
  record.resend.datadir = odd.string();
  config::SetConfig(record);
  EXPECT_EQ(FilledDataMetrics()[0].value(), 2.0);
  // A shell that expanded $(touch x) would have left this file in the working directory.
  EXPECT_FALSE(std::filesystem::exists("x"));

  // A du that fails leaves awk nothing to print: nothing to parse.
  std::filesystem::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "du") << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(dir / "bin" / "du", std::filesystem::perms::owner_all);
  // A copy, since PATH is changed next and restored from this text afterwards.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
  EXPECT_EQ(FilledDataMetrics()[0].value(), 0);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_THAT(log.Text(), HasSubstr("[funcs][ProcessMetrics] number conversion of the spool size failed:"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent::funcs
