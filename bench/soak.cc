// Soak of the whole agent: a real ZooKeeper, the test server and the agent
// binary on 127.0.0.1, with every collector group at a 1-second period and a
// steady push to "/api/update". A fifth of the way in, the test server fails
// every Update for the outage's length (shortened to fit a short run; the
// agent spools and resends), then ZooKeeper is stopped and started again. At the end the pushes stop, the
// spool drains, and the program prints the values pushed against the values
// the test server received, the points of the host series, and the agent's
// resident memory, open descriptors and threads at the start, the middle and
// the end.
//
//   soak [--minutes 30] [--rate 50] [--values 100] [--outage 180]
//
// --rate requests per second of --values values each; --outage in seconds.
// Everything it starts is stopped by process id; its directory is removed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "integration/agent_process.h"
#include "support/loopback_port.h"
#include "support/test_server_process.h"
#include "support/zk_server.h"

namespace {

using namespace std::chrono_literals;
using agent::testing_::AgentProcess;
using agent::testing_::LoopbackPort;
using agent::testing_::TestServerProcess;
using agent::testing_::ZkServer;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kPushMetric[] = "soak.push";

// Set by SIGINT or SIGTERM: the soak ends early, still reports and stops
// everything it started.
std::atomic<bool> interrupted{false};

struct Options {
  double minutes = 30;
  int rate = 50;
  int values = 100;
  int outageSeconds = 180;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: soak [--minutes 30] [--rate 50] [--values 100] [--outage 180]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    try {
      if (flag == "--minutes") {
        options.minutes = std::stod(value);
      } else if (flag == "--rate") {
        options.rate = std::stoi(value);
      } else if (flag == "--values") {
        options.values = std::stoi(value);
      } else if (flag == "--outage") {
        options.outageSeconds = std::stoi(value);
      } else {
        Usage();
      }
    } catch (const std::exception&) {
      Usage();
    }
  }
  if (argc % 2 == 0 || options.minutes <= 0 || options.rate <= 0 || options.values <= 0 || options.outageSeconds < 0) {
    Usage();
  }
  return options;
}

// What /proc shows of a process.
struct Sample {
  double rssMiB = 0;
  int descriptors = 0;
  int threads = 0;
};

Sample SampleOf(pid_t pid) {
  Sample sample;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) sample.rssMiB = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) sample.threads = std::stoi(line.substr(8));
  }
  std::error_code error;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++sample.descriptors;
  }
  return sample;
}

// Pushes `rate` requests a second of `values` values each until stopped, from
// kConnections keep-alive connections (one request takes longer than the gap
// between two). Each value carries its request number and index in its tags,
// so that the record of the test server shows which arrived.
class Pusher {
 public:
  static constexpr int kConnections = 8;

  Pusher(int port, int rate, int values) : port_(port), rate_(rate), values_(values) {}

  void Run(const std::atomic<bool>& stop) {
    const auto start = Clock::now();
    std::atomic<int64_t> next{0};
    std::vector<std::thread> connections;
    for (int c = 0; c < kConnections; ++c) {
      connections.emplace_back([&] {
        httplib::Client client("127.0.0.1", port_);
        client.set_keep_alive(true);
        client.set_connection_timeout(5);
        client.set_read_timeout(30);
        while (!stop.load()) {
          const int64_t n = next++;
          std::this_thread::sleep_until(start + n * std::chrono::microseconds(1'000'000 / rate_));
          if (stop.load()) break;
          const auto reply = client.Post("/api/update", Body(n), "application/json");
          std::lock_guard lock(mu_);
          if (reply && reply->status == 200 && reply->body == "success") {
            accepted_.push_back(n);
          } else if (reply) {
            ++refused_;
          } else {
            ++unanswered_;
          }
        }
      });
    }
    for (auto& connection : connections) connection.join();
  }

  // Request numbers that the agent answered with success.
  std::vector<int64_t> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int64_t Refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  int64_t Unanswered() const {
    std::lock_guard lock(mu_);
    return unanswered_;
  }

 private:
  std::string Body(int64_t n) const {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string body = "[";
    for (int i = 0; i < values_; ++i) {
      body += fmt::format(R"({}{{"Metric":"{}","Endpoint":"soak-host","Tags":"req={},i={}","Value":{},)"
                          R"("Timestamp":{},"MetricType":"GAUGE","Frequency":1}})",
                          i == 0 ? "" : ",", kPushMetric, n, i, i, now);
    }
    return body + "]";
  }

  const int port_;
  const int rate_;
  const int values_;
  mutable std::mutex mu_;
  std::vector<int64_t> accepted_;
  int64_t refused_ = 0;
  int64_t unanswered_ = 0;
};

// Reads the test server's record file as it grows and keeps only counts:
// pushed values per request number, and the seconds of each collected series.
class Received {
 public:
  explicit Received(std::string path) : path_(std::move(path)) {}

  // Reads the complete lines added since the last call.
  void Update() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(offset_);
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line still being written
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      const json record = json::parse(line, nullptr, false);
      if (record.is_discarded() || record.value("method", "") != "Update" || record.contains("answer")) continue;
      for (const json& value : record["request"].value("MetricValues", json::array())) Count(value);
    }
  }

  // Values received of request `n`.
  int PushedOf(int64_t n) const { return n < static_cast<int64_t>(pushed_.size()) ? pushed_[n] : 0; }
  int64_t PushedTotal() const { return pushedTotal_; }
  int64_t CollectedTotal() const { return collectedTotal_; }
  const std::map<std::string, std::set<int64_t>>& Series() const { return series_; }

 private:
  static int64_t Number(const json& value) {
    if (value.is_string()) return std::stoll(value.get<std::string>());
    return value.is_number() ? value.get<int64_t>() : 0;
  }

  void Count(const json& value) {
    const std::string metric = value.value("Metric", "");
    const std::string tags = value.value("Tags", "");
    if (metric == kPushMetric) {
      ++pushedTotal_;
      const auto n = static_cast<size_t>(std::stoll(tags.substr(4)));  // "req=<n>,i=<i>"
      if (n >= pushed_.size()) pushed_.resize(n + 1);
      ++pushed_[n];
      return;
    }
    const int64_t second = Number(value.value("Timestamp", json(0)));
    ++collectedTotal_;
    // The host series, present on every tick whatever else runs on the machine.
    if (metric.starts_with("sys.host.cpu.") || metric.starts_with("sys.host.memory.") ||
        metric.starts_with("sys.host.load")) {
      series_[metric + "|" + tags].insert(second);
    }
  }

  std::string path_;
  std::streamoff offset_ = 0;
  std::vector<int> pushed_;
  int64_t pushedTotal_ = 0;
  int64_t collectedTotal_ = 0;
  std::map<std::string, std::set<int64_t>> series_;
};

size_t FilesIn(const fs::path& dir) {
  std::error_code error;
  size_t count = 0;
  for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// The agent's live heap in MiB, from its exposition ("?" when not there).
std::string AllocatedMiB(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10);
  const auto reply = client.Get("/api/metrics");
  if (!reply || reply->status != 200) return "?";
  const std::string name = "\nagent_memory_allocated_bytes ";
  const size_t at = reply->body.find(name);
  if (at == std::string::npos) return "?";
  return fmt::format("{:.1f}", std::stod(reply->body.substr(at + name.size())) / (1 << 20));
}

json AgentStats(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10);
  const auto reply = client.Get("/api/stats");
  if (!reply || reply->status != 200) return json::object();
  return json::parse(reply->body, nullptr, false);
}

// The agent's count of collected values on its statistics page; -1 when absent.
int64_t CollectedByAgent(int port) {
  const json stats = AgentStats(port);
  const auto group = stats.find("buildin");
  if (group == stats.end() || !group->is_object()) return -1;
  for (const auto& [key, value] : group->items()) {
    if (key.starts_with("quorvex3.collect.build.in.data{") && value.is_number()) return value.get<int64_t>();
  }
  return -1;
}

int Soak(const Options& options) {
  const std::string pattern = (fs::temp_directory_path() / "agent-soak.XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return 1;
  const fs::path dir = name.data();
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() { fs::remove_all(dir); }
  } removeDir{dir};

  ZkServer zk;
  TestServerProcess server(
      {"--zk", zk.ConnStr(), "--register", "/quorvex3/transfer", "--register", "/quorvex3/heartbeat"});
  if (!server.WaitForOutput("registered /quorvex3/heartbeat", 20s)) {
    std::fprintf(stderr, "the test server did not register: %s\n", server.Output().c_str());
    return 1;
  }
  const int port = LoopbackPort().port();
  const std::string root = dir.string();
  const json config = {
      {"ip", "127.0.0.1"},
      {"zk", zk.ConnStr()},
      {"plugin", {{"dir", root + "/plugin/"}}},
      {"heartbeat", {{"ns", "/quorvex3/heartbeat"}, {"enabled", true}, {"interval", 60}, {"timeout", 5}}},
      {"transfer", {{"ns", "/quorvex3/transfer"}, {"enabled", true}, {"interval", 1}, {"timeout", 5}}},
      {"interval", {{"cpu", 1}, {"mem", 1}, {"load", 1}, {"net", 1}, {"diskio", 1}, {"agent", 1}}},
      {"log",
       {{"logdir", root + "/log"},
        {"logprefix", "agent_"},
        {"logsuffix", ".log"},
        {"logsize", 50},
        {"logtotalsize", 500},
        {"loglevel", "INFO"},
        {"logretention", 86400}}},
      {"limit", {{"cpu_disable", true}, {"memory_disable", true}}},
      {"http", {{"enabled", true}, {"listen_port", port}}},
      {"package", {{"size", 1000}, {"frequency", 1}, {"queuelen", 100000}}},
      {"resend",
       {{"enabled", true},
        {"splittime", 30},
        {"retentiontime", 86400},
        {"datadir", root + "/spool"},
        {"datadirgray", root + "/spool_gray"}}},
  };
  std::ofstream(dir / "cfg.json") << config.dump(2);

  AgentProcess agent({"-c", (dir / "cfg.json").string()}, root);
  if (!agent.WaitForStdout("[main] start agent success", 60s)) {
    std::fprintf(stderr, "the agent did not start: %s\n", agent.err().c_str());
    return 1;
  }
  const pid_t pid = agent.pid();

  // The time line, in seconds from the start.
  const double total = options.minutes * 60;
  const double outageStart = total * 0.2;
  const double outageLength = std::max(0.0, std::min<double>(options.outageSeconds, total * 0.3 - 60));
  const double zkRestart = outageStart + outageLength + 30;
  const double startSample = std::min(60.0, total * 0.1);
  const double middleSample = total * 0.5;
  std::printf(
      "soak: %.1f minutes, %d requests/s of %d values; transfer outage %.0f-%.0f s, ZooKeeper restart at "
      "%.0f s\n",
      options.minutes, options.rate, options.values, outageStart, outageStart + outageLength, zkRestart);
  std::fflush(stdout);

  Pusher pusher(port, options.rate, options.values);
  std::atomic<bool> stopPushing{false};
  std::thread pushing([&] { pusher.Run(stopPushing); });

  Received received(server.recordPath());
  std::map<std::string, Sample> marks;
  bool outageOn = false;
  bool outageDone = outageLength <= 0;
  bool zkDone = false;
  const auto began = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
  double nextLine = 0;
  while (elapsed() < total && !interrupted) {
    agent.ReadFor(1s);  // keeps the agent's output pipes from filling
    const double now = elapsed();
    if (!outageOn && !outageDone && now >= outageStart) {
      server.SetControl({{"fail", {"Update"}}});
      outageOn = true;
      std::printf("%6.0f s  transfer outage begins\n", now);
    } else if (outageOn && now >= outageStart + outageLength) {
      server.SetControl(json::object());
      outageOn = false;
      outageDone = true;
      std::printf("%6.0f s  transfer outage ends\n", now);
    } else if (!zkDone && now >= zkRestart) {
      zk.Stop();
      std::this_thread::sleep_for(5s);
      zk.Start();
      zkDone = true;
      std::printf("%6.0f s  ZooKeeper restarted\n", elapsed());
    }
    if (!marks.contains("start") && now >= startSample) marks["start"] = SampleOf(pid);
    if (!marks.contains("middle") && now >= middleSample) marks["middle"] = SampleOf(pid);
    if (now >= nextLine) {
      received.Update();
      const Sample sample = SampleOf(pid);
      std::printf("%6.0f s  VmRSS %.1f MiB (live heap %s MiB), descriptors %d, threads %d, spool files %zu\n", now,
                  sample.rssMiB, AllocatedMiB(port).c_str(), sample.descriptors, sample.threads,
                  FilesIn(dir / "spool"));
      std::fflush(stdout);
      nextLine += 60;
    }
    if (::kill(pid, 0) != 0) {
      std::fprintf(stderr, "the agent ended: %s\n", agent.err().c_str());
      break;
    }
  }
  marks["end"] = SampleOf(pid);
  stopPushing = true;
  pushing.join();

  // The spool drains and the last batches arrive: wait until the received
  // pushed values stop changing for 10 s with the spool empty (10 min at most).
  int64_t lastSeen = -1;
  auto stableSince = Clock::now();
  for (const auto deadline = Clock::now() + 10min; Clock::now() < deadline && !interrupted;) {
    agent.ReadFor(1s);
    received.Update();
    if (received.PushedTotal() != lastSeen || FilesIn(dir / "spool") > 0) {
      lastSeen = received.PushedTotal();
      stableSince = Clock::now();
    } else if (Clock::now() - stableSince >= 10s) {
      break;
    }
  }
  const int64_t collected = CollectedByAgent(port);
  agent.Signal(SIGTERM);
  const auto status = agent.Wait(30s);

  const std::vector<int64_t> accepted = pusher.Accepted();
  int64_t lost = 0;
  int64_t duplicated = 0;
  for (const int64_t n : accepted) {
    const int got = received.PushedOf(n);
    lost += std::max(0, options.values - got);
    duplicated += std::max(0, got - options.values);
  }
  int64_t expectedPoints = 0;
  int64_t points = 0;
  for (const auto& [key, seconds] : received.Series()) {
    expectedPoints += *seconds.rbegin() - *seconds.begin() + 1;
    points += static_cast<int64_t>(seconds.size());
  }
  const int64_t sentValues = static_cast<int64_t>(accepted.size()) * options.values;
  std::printf("\npushed:    %zu requests accepted (%lld values), %lld refused (told to the caller), %lld unanswered\n",
              accepted.size(), static_cast<long long>(sentValues), static_cast<long long>(pusher.Refused()),
              static_cast<long long>(pusher.Unanswered()));
  std::printf("received:  %lld pushed values of accepted requests, %lld duplicates\n",
              static_cast<long long>(sentValues - lost), static_cast<long long>(duplicated));
  std::printf("LOST:      %lld pushed values\n", static_cast<long long>(lost));
  // The values of the last tick or two may still be in the batch when the
  // agent counts them; the host series show whether any second is missing.
  std::printf("collected: %lld values counted by the agent, %lld received\n", static_cast<long long>(collected),
              static_cast<long long>(received.CollectedTotal()));
  std::printf("host series (cpu, memory, load): %zu, a point in %lld of %lld seconds (%lld seconds without one)\n",
              received.Series().size(), static_cast<long long>(points), static_cast<long long>(expectedPoints),
              static_cast<long long>(expectedPoints - points));
  std::printf("\n%-8s %10s %12s %8s\n", "", "VmRSS MiB", "descriptors", "threads");
  for (const char* mark : {"start", "middle", "end"}) {
    const Sample& s = marks[mark];
    std::printf("%-8s %10.1f %12d %8d\n", mark, s.rssMiB, s.descriptors, s.threads);
  }
  if (marks["middle"].rssMiB > 0) {
    std::printf("VmRSS growth middle to end: %.1f%%\n", 100 * (marks["end"].rssMiB / marks["middle"].rssMiB - 1));
  }
  std::printf("agent exit: %s\n", status ? std::to_string(*status).c_str() : "did not stop in 30 s");
  server.Stop();
  return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  for (const int stop : {SIGINT, SIGTERM}) signal(stop, [](int) { interrupted = true; });
  try {
    return Soak(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
