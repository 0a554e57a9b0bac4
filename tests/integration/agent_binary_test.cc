// The agent binary end to end: command line, version, configuration errors,
// start-up and stop, and the upload mode against a small HTTP server.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "integration/agent_process.h"
#include "support/background_http.h"
#include "support/loopback_port.h"
#include "support/notify_socket.h"

namespace agent::testing_ {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

// The console-log prefix: local date, time and source position.
constexpr const char* kConsolePrefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: )";

// A file that doesn't exist or can't be opened reads as an empty string. The wait for the start
// marker in fatal.log relies on that: it polls until the text is no longer empty.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a directory of its own for the configuration, the logs and the spool paths. The
// tests write a configuration there, run the binary with the directory as its working directory,
// and judge exit status, output and files.
class AgentBinaryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("agent_binary_test." + std::to_string(::getpid()) + "." +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed never reached TearDown, and a reused process id could bring its files
    // back; the log checks count files, so the directory must start empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A complete configuration that keeps every network peer on loopback and off.
  nlohmann::json Config(int listenPort = 1988) const {
    const std::string root = dir_.string();
    return {
        {"ip", "127.0.0.1"},
        {"zk", ""},  // no name service: its fills fail at once
        {"plugin", {{"dir", root + "/plugin"}, {"wget", ""}}},
        {"heartbeat",
         {{"ns", "/quorvex3/heartbeat"}, {"enabled", false}, {"interval", 60}, {"timeout", 1}, {"alive_interval", 60}}},
        {"transfer", {{"ns", "/quorvex3/transfer"}, {"enabled", false}, {"interval", 60}, {"timeout", 1}}},
        {"interval", {{"cpu", 60}, {"net", 60}, {"mem", 60}, {"load", 60}, {"diskio", 60}, {"agent", 60}}},
        {"log",
         {{"logdir", root + "/logs"},
          {"logprefix", "agent_"},
          {"logsuffix", ".log"},
          {"logsize", 50},
          {"logtotalsize", 500},
          {"loglevel", "INFO"},
          {"logretention", 3600}}},
        {"limit", {{"cpu_disable", true}, {"memory_disable", true}, {"cpu", 20}, {"memory", 512}}},
        {"collector", {{"ifaceprefix", {"eth"}}}},
        {"http", {{"enabled", false}, {"listen_port", listenPort}}},
        {"package", {{"size", 1000}, {"frequency", 10}, {"queuelen", 1000}}},
        {"resend",
         {{"enabled", false},
          {"splittime", 60},
          {"retentiontime", 3600},
          {"datadir", root + "/spool"},
          {"datadirgray", root + "/spoolgray"}}},
    };
  }

  // Each call replaces the same cfg.json, so an agent must have read it before the next call. The
  // stream is a temporary: it closes, and so flushes, at the end of its statement, before the path
  // is returned.
  std::string WriteConfig(const std::string& text) const {
    const auto path = (dir_ / "cfg.json").string();
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir_;
};

TEST_F(AgentBinaryTest, VersionComesFirst) {
  const auto missing = (dir_ / "missing.json").string();
  // The second case also names a missing configuration file and asks for an upload. Status 0 and
  // an empty error output show that neither gets in the way of -v. The first list spells out its
  // type because the loop deduces the element type from it.
  for (const auto& args : {std::vector<std::string>{"-v"}, {"-c", missing, "-v", "-u", "-d", "x"}}) {
    auto run = RunAgent(args, dir_.string());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "2.4.6\n");
    EXPECT_EQ(run.err, "");
  }
}

// Help that was asked for ends with 0, a command line that can't be parsed with 2, which keeps it
// apart from the 1 of configuration and upload failures. Only the beginning of the usage text is
// compared.
TEST_F(AgentBinaryTest, CommandLineErrorsAndHelp) {
  auto help = RunAgent({"-h"}, dir_.string());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_THAT(help.err, StartsWith(std::string("Usage of ") + AGENT_BINARY + ":\n  -c string\n"));

  auto unknown = RunAgent({"-x"}, dir_.string());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, StartsWith("flag provided but not defined: -x\nUsage of "));

  auto missingValue = RunAgent({"-c"}, dir_.string());
  EXPECT_EQ(missingValue.status, 2);
  EXPECT_THAT(missingValue.err, StartsWith("flag needs an argument: -c\nUsage of "));
}

TEST_F(AgentBinaryTest, ConfigurationFailuresEndWithStatusOne) {
  // The default path comes from the program path: <dir>/x/bin/agent reads <dir>/x/etc/cfg.json.
  fs::create_directories(dir_ / "x" / "bin");
  // The agent is started through a link, so the path in its message shows that the default is
  // built from the path it was called by and not from the link's target. No etc directory is made,
  // so the file is missing.
  fs::create_symlink(AGENT_BINARY, dir_ / "x" / "bin" / "agent");
  AgentProcess linked({}, dir_.string(), {}, (dir_ / "x" / "bin" / "agent").string());
  EXPECT_EQ(linked.Wait(), 1);
  EXPECT_TRUE(re2::RE2::FullMatch(
      linked.err(), re2::RE2(std::string(kConsolePrefix) + R"(\[ERROR\]\[config\]\[LoadConfig\] config file: )" +
                             re2::RE2::QuoteMeta((dir_ / "x" / "etc" / "cfg.json").string()) +
                             R"( is not existent\. maybe you need `mv cfg\.example\.json cfg\.json`\n)")))
      << linked.err();

  auto config = Config();
  // Valid JSON with the wrong type: a string where the port number belongs.
  config["http"]["listen_port"] = "80";
  const auto path = WriteConfig(config.dump());
  // The upload case has a body of 40 bytes, above the minimum of 32, so its length can't be what
  // ends the run with 1.
  for (const auto& args : {std::vector<std::string>{"-c", path}, {"-c", path, "-u", "-d", std::string(40, 'x')}}) {
    auto run = RunAgent(args, dir_.string());
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("[ERROR][config][LoadConfig] parse config file: " + path + " fail:"));
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(AgentBinaryTest, StartsAndStopsOnSigterm) {
  const auto path = WriteConfig(Config().dump());
  AgentProcess agent({"-c", path}, dir_.string(), {{"http_proxy", "http://proxy.example:3128"}, {"https_proxy", {}}});
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success\n", 20s)) << agent.out() << agent.err();
  // The receive queue's consumer prints its own start line at a random moment.
  EXPECT_THAT(agent.out(), HasSubstr("http://proxy.example:3128\n\n[main] start agent success\n"));
  EXPECT_THAT(agent.err(), HasSubstr("[INFO][config][LoadConfig] read config file: " + path + " success\n"));
  EXPECT_THAT(agent.err(), testing::Not(HasSubstr("ip is not configured")));
  if (::geteuid() == 0) {  // raising a priority takes privilege
    const std::string tasks = "/proc/" + std::to_string(agent.pid()) + "/task";
    size_t threads = 0;
    for (const auto& entry : fs::directory_iterator(tasks)) {
      ++threads;
      errno = 0;
      // On Linux each thread has its own nice value, and getpriority accepts a thread id here.
      // Looking at the process id alone would miss threads with another priority.
      const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(entry.path().filename())));
      EXPECT_EQ(nice, -5) << "thread " << entry.path().filename() << ": " << ReadFile(entry.path() / "comm");
    }
    EXPECT_GT(threads, 10u);
  }

  // The start marker follows the success line: a stop that came first would
  // leave none to check below.
  for (int i = 0; i < 100 && ReadFile(dir_ / "logs" / "fatal.log").empty(); ++i) agent.ReadFor(100ms);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  // Without (?m), $ matches only at the end of the text, so the two stop lines must be the last
  // thing on standard error; the start is open because start-up lines precede them.
  EXPECT_TRUE(re2::RE2::PartialMatch(
      agent.err(), re2::RE2(std::string(kConsolePrefix) + R"(\[main\] stop begin\.Signal: terminated\n)" +
                            kConsolePrefix + R"(\[main\] stopping agent ok\n$)")))
      << agent.err();

  // The start marker is written after the success line, before the wait for a signal.
  const auto logs = dir_ / "logs";
  EXPECT_TRUE(re2::RE2::FullMatch(ReadFile(logs / "fatal.log"),
                                  re2::RE2(R"(agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? )"
                                           R"([+-]\d{4} \S+ m=\+\d+\.\d{9}\n)")));
  // The mask keeps the bits for other users: mode 0640 gives 0 and passes, 0644 gives 4 and fails.
  EXPECT_EQ(fs::status(logs / "fatal.log").permissions() & fs::perms(0007), fs::perms::none);

  // The file log: one file of today, index 0, with the start and the stop.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logs)) {
    if (entry.path().filename() != "fatal.log") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  // Prefix and suffix come from Config: "agent_", eight digits for the date, the index 0, then
  // ".log".
  EXPECT_TRUE(re2::RE2::FullMatch(files[0].filename().string(), re2::RE2(R"(agent_\d{8}0\.log)")));
  const std::string header = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{1,6}\] )";
  const std::string text = ReadFile(files[0]);
  EXPECT_TRUE(re2::RE2::PartialMatch(text, re2::RE2("(?m)^" + header + R"(\[INFO\]\[main\] start agent success\n)")))
      << text;
  EXPECT_TRUE(
      re2::RE2::PartialMatch(text, re2::RE2("(?m)^" + header + R"(\[INFO\]\[main\] stop agent\.Signal: terminated\n)")))
      << text;
}

TEST_F(AgentBinaryTest, EveryStopSignalEndsWithStatusZero) {
  const auto path = WriteConfig(Config().dump());
  const std::pair<int, const char*> cases[] = {{SIGINT, "interrupt"}, {SIGQUIT, "quit"}};
  for (const auto& [signal, description] : cases) {
    AgentProcess agent({"-c", path}, dir_.string());
    ASSERT_TRUE(agent.WaitForStdout("[main] start agent success\n", 20s)) << agent.err();
    agent.Signal(signal);
    // The process is reaped only in Wait, so its id stays valid even if the first signal has
    // already ended it.
    agent.Signal(SIGTERM);  // a second signal changes nothing
    EXPECT_EQ(agent.Wait(), 0) << description;
    EXPECT_THAT(agent.err(), HasSubstr(std::string("[main] stop begin.Signal: ") + description + "\n"));
    // The same first and last position means a single stop line; the check above covers the case
    // where both are npos.
    EXPECT_EQ(agent.err().find("stop begin"), agent.err().rfind("stop begin"));
  }
}

TEST_F(AgentBinaryTest, TellsTheServiceManagerItIsReadyAndFeedsTheWatchdog) {
  const auto path = WriteConfig(Config().dump());
  NotifySocket manager((dir_ / "notify").string());
  // The watchdog interval is 200000 microseconds, 0.2 seconds, far below the 10 seconds that each
  // Receive allows. WATCHDOG_PID is removed because an inherited one would name another process.
  AgentProcess agent({"-c", path}, dir_.string(),
                     {{"NOTIFY_SOCKET", manager.name()}, {"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", {}}});
  EXPECT_EQ(manager.Receive(30s), "READY=1");
  // Readiness comes once start-up has completed.
  EXPECT_TRUE(agent.WaitForStdout("[main] start agent success\n", 5s)) << agent.out();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Receive(10s), "WATCHDOG=1");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST_F(AgentBinaryTest, AStopSignalDuringStartUpEndsTheAgent) {
  // Nothing answers on this port: every name-service fill waits out its
  // deadline, so the start-up would take about a minute.
  const LoopbackPort unreachable;
  auto config = Config();
  config["zk"] = "127.0.0.1:" + std::to_string(unreachable.port());
  AgentProcess agent({"-c", WriteConfig(config.dump())}, dir_.string());
  // Once the configuration is read, the name-service fills have begun.
  ASSERT_TRUE(agent.WaitForStderr("[INFO][config][LoadConfig] read config file: ", 15s)) << agent.err();
  agent.ReadFor(500ms);

  agent.Signal(SIGTERM);
  // 15 seconds are well below the minute that start-up would need, so an agent that finished
  // starting before it acted on the signal would give nullopt here and fail.
  EXPECT_EQ(agent.Wait(15s), 0);
  EXPECT_THAT(agent.out(), testing::Not(HasSubstr("[main] start agent success")));
  EXPECT_TRUE(re2::RE2::PartialMatch(
      agent.err(), re2::RE2(std::string(kConsolePrefix) + R"(\[main\] stop begin\.Signal: terminated\n)" +
                            kConsolePrefix + R"(\[main\] stopping agent ok\n$)")))
      << agent.err();
  std::string logText;
  for (const auto& entry : fs::directory_iterator(dir_ / "logs")) logText += ReadFile(entry.path());
  EXPECT_THAT(logText, HasSubstr("[INFO][main] stop agent.Signal: terminated\n"));
}

// A one-route HTTP server on 127.0.0.1 that records what the agent posts.
class UpdateServer {
 public:
  UpdateServer(int status, std::string reply) {
    // The handler runs on the server's thread while the test reads the results, hence the lock. It
    // captures status and reply by value, as the constructor's parameters are gone when a request
    // arrives.
    server_.Post("/api/update", [this, status, reply](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mu_);
      body_ = request.body;
      contentType_ = request.get_header_value("Content-Type");
      response.status = status;
      response.set_content(reply, "application/json");
    });
    // The route has to be registered before serving starts, and the port is known only afterwards.
    port_ = serving_.emplace(server_).port();
  }
  int port() const { return port_; }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string contentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::string body_;
  std::string contentType_;
  std::optional<BackgroundHttp> serving_;  // last: stopped before the rest goes
};

TEST_F(AgentBinaryTest, UploadPostsTheBodyUnchanged) {
  UpdateServer server(200, R"({"RetCode":0})");
  const auto path = WriteConfig(Config(server.port()).dump());
  // The JSON text is 30 bytes and the two spaces bring it to 32, the shortest length that is
  // accepted: UploadFailures shows 31 being turned away. The spaces must arrive too, so trimming
  // or rewriting the JSON would fail the comparison.
  const std::string body = R"([{"metric":"a.b","value":1.5}])"
                           "  ";  // exactly 32 bytes
  ASSERT_EQ(body.size(), 32u);
  // A proxy in the environment is never used for the local listener.
  auto run = RunAgent({"-c", path, "-u", "-d", body}, dir_.string(), {{"http_proxy", "http://127.0.0.1:1"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "success\n");
  EXPECT_EQ(server.body(), body);
  EXPECT_EQ(server.contentType(), "application/json");
}

TEST_F(AgentBinaryTest, UploadFailures) {
  UpdateServer refusing(400, R"({"RetCode":110101,"Msg":"bad"})");
  // Forty x's are no JSON, yet the server gets them: the refusal is the server's answer, which the
  // agent prints after "error: ".
  const std::string body(40, 'x');

  auto rejected = RunAgent({"-c", WriteConfig(Config(refusing.port()).dump()), "-u", "-d", body}, dir_.string());
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(rejected.out, "error: {\"RetCode\":110101,\"Msg\":\"bad\"}\n");

  const int closedPort = FreeLoopbackPort();
  auto unreachable = RunAgent({"-c", WriteConfig(Config(closedPort).dump()), "-u", "-d", body}, dir_.string());
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_THAT(unreachable.out,
              StartsWith("error: Post \"http://127.0.0.1:" + std::to_string(closedPort) + "/api/update\": "));

  // One byte under the minimum. The run is pointed at the server that still holds the 40 x's of
  // the first upload, so a body that got through would show as a change.
  const std::string shortBody(31, 'y');
  auto tooShort = RunAgent({"-c", WriteConfig(Config(refusing.port()).dump()), "-u", "-d", shortBody}, dir_.string());
  EXPECT_EQ(tooShort.status, 1);
  EXPECT_EQ(tooShort.out, "invalid input " + shortBody + "\n");
  EXPECT_EQ(refusing.body(), body);  // the short body never reached the server
}

}  // namespace
}  // namespace agent::testing_
