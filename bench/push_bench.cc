// "/api/update" under load: 8 loopback clients post bodies of 100 values to
// the push handler, which sends each batch to the test server
// (tools/test_server); beside it, a plain gRPC client sends the same batches
// straight to the same server. Both report requests per second and the 99th
// percentile latency in microseconds; the handler's rate should reach at
// least half of the plain client's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include "config/config.h"
#include "http/push.h"
#include "http/server.h"
#include "quorvex3/transfer.grpc.pb.h"
#include "talvern/log/log.h"

// Each benchmark thread issues one blocking request at a time, times it with a steady clock into a
// vector of its own and hands that vector to Report. Both benchmarks take their addresses from the
// single Setup behind Shared(), whose first use spawns the test server, learns its address from
// its redirected output, puts that address in the configuration and then starts the HTTP listener
// on a separate thread. Teardown happens at program exit in the opposite direction: the listener
// first, then the server, then the log and the directory.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kValues = 100;
constexpr int kClients = 8;

// Doubled braces are fmt's escape for literal ones. For i = 0 there is no leading comma and the
// value reads 0.5; for i = 1 the object starts with a comma and holds "n=1" and 1.5.
std::string UpdateBody() {
  std::string body = "[";
  for (int i = 0; i < kValues; ++i) {
    body += fmt::format(R"({}{{"Metric":"bench.push.value","Endpoint":"10.9.8.7","Tags":"n={}","Value":{}.5,)"
                        R"("Timestamp":1700000000,"MetricType":"GAUGE","Frequency":60}})",
                        i == 0 ? "" : ",", i, i);
  }
  return body + "]";
}

// The same values as a transfer request.
quorvex3::TransferRequest Request() {
  quorvex3::TransferRequest request;
  request.set_ip("10.9.8.7");
  request.set_sessionid("bench");
  request.set_token("3141592653");
  for (int i = 0; i < kValues; ++i) {
    auto* value = request.add_metricvalues();
    value->set_metric("bench.push.value");
    value->set_endpoint("10.9.8.7");
    value->set_tags(fmt::format("n={}", i));
    // Equals the "{}.5" text in UpdateBody, and halves are exact in binary, so both paths carry
    // the same numbers.
    value->set_value(i + 0.5);
    value->set_timestamp(1700000000);
    value->set_metrictype("GAUGE");
    value->set_frequency(60);
  }
  return request;
}

// Started once: the test server (without a record file), the configuration
// pointing at it, the file log at INFO, and the push handler on loopback.
struct Setup {
  Setup() {
    dir = (fs::temp_directory_path() / "push_bench_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so dir holds the real name from here on.
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    // Must precede the configuration below, which copies serverAddress.
    startTestServer();

    agent::log::InitLogger(dir, "", "", 50, "INFO");
    agent::config::GlobalConfig record;
    record.ip = "10.9.8.7";
    record.transfer.addr = serverAddress;
    record.transfer.timeout = 10;
    agent::config::SetConfig(record);

    // The listener settings of the agent's own interface.
    http = agent::http::newServer();
    http->Post("/api/update", agent::http::HandleUpdate);
    // Port 0 lets the system choose a free port, which is read back before any client is built.
    if (!http->bind("127.0.0.1", 0)) std::abort();
    httpPort = http->port();
    httpThread = std::thread([this] { (void)http->run(); });
  }
  ~Setup() {
    // The join waits for run() to return, so the stop has to come first.
    http->stop();
    httpThread.join();
    ::kill(serverPid, SIGTERM);
    ::waitpid(serverPid, nullptr, 0);
    agent::log::Flush();
    fs::remove_all(dir);
  }

  // Spawns the server with its standard output sent to a file, then polls that file for the
  // address line; any failure aborts the program.
  void startTestServer() {
    const std::string output = dir + "/test_server.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv points into these strings, so they must live until posix_spawn returns.
    std::vector<std::string> args = {AGENT_TEST_SERVER};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&serverPid, AGENT_TEST_SERVER, &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    const std::string prefix = "listening ";
    // At most 500 waits of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && serverAddress.empty(); ++i) {
      std::ifstream in(output);
      std::string line;
      // A line read without its newline sets eofbit and makes good() false, so a half-written
      // address is left for the next attempt.
      if (std::getline(in, line) && line.starts_with(prefix) && in.good()) serverAddress = line.substr(prefix.size());
      if (serverAddress.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (serverAddress.empty()) std::abort();
  }

  std::string dir;
  pid_t serverPid = -1;
  std::string serverAddress;
  std::unique_ptr<agent::http::Listener> http;
  int httpPort = 0;
  std::thread httpThread;
};

// Initialization of a local static is thread-safe: of the eight threads arriving together one
// builds Setup and the others wait.
Setup& Shared() {
  static Setup setup;
  return setup;
}

// Sorts the caller's vector in place.
void Report(benchmark::State& state, std::vector<double>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  // With 1000 latencies this picks index 990, with a single one index 0; the index stays below the
  // size.
  const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Counters are summed over threads and this flag divides by their number, so the result is the
  // mean of the per-thread percentiles, not the percentile of all requests pooled.
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
}

void BM_PushUpdate(benchmark::State& state) {
  Setup& setup = Shared();
  const std::string body = UpdateBody();
  httplib::Client client("127.0.0.1", setup.httpPort);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto res = client.Post("/api/update", body, "application/json");
    // Recorded before the status check, so a failing request's time is in the vector too.
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!res || res->status != 200) {
      state.SkipWithError("the push was refused");
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  Report(state, latencies);
}

void BM_PlainGrpcUpdate(benchmark::State& state) {
  Setup& setup = Shared();
  const quorvex3::TransferRequest request = Request();
  ::grpc::ChannelArguments args;
  // Keeps proxy settings in the environment from diverting the loopback calls.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto stub = quorvex3::Transfer::NewStub(
      ::grpc::CreateCustomChannel(setup.serverAddress, ::grpc::InsecureChannelCredentials(), args));
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    ::grpc::ClientContext context;
    // A deadline is a point in time, so each call computes its own.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    quorvex3::TransferResponse response;
    auto status = stub->Update(&context, request, &response);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!status.ok()) {
      state.SkipWithError("the plain call failed");
      break;
    }
  }
  Report(state, latencies);
}

// Clients spend much of their time blocked, so rates are taken over wall-clock time.
BENCHMARK(BM_PushUpdate)->Threads(kClients)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PlainGrpcUpdate)->Threads(kClients)->UseRealTime()->MinTime(3);

}  // namespace
