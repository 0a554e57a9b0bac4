// The admin, profiling and statistics routes served in-process on a free
// loopback port, and the listener settings (recovery, bind, slow clients).
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "funcs/cpuhistory.h"
#include "funcs/iostat.h"
#include "http/reply.h"
#include "http/stats.h"
#include "plugins/stats.h"
#include "support/log_capture.h"
#include "support/loopback_port.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// One server with every route on a free loopback port, stopped by the destructor.
class ServedRoutes {
 public:
  // Runs the blocking serve() on a thread of its own and waits up to about five seconds (5000
  // sleeps of 1 ms) until the server reports that it is running. If it never does, the constructor
  // returns all the same, and the requests then come back without a result. Without an argument
  // the server has the agent's full set of routes; tests with their own handlers pass a listener
  // in.
  explicit ServedRoutes(std::unique_ptr<Listener> server = newAgentServer())
      : server_(std::move(server)), port_(testing_::FreeLoopbackPort()) {
    // The thread uses server_ and port_, which are set in the initializer list and so are ready
    // before it starts.
    thread_ = std::thread([this] { (void)serve(*server_, "127.0.0.1", port_); });
    for (int i = 0; i < 5000 && !server_->running(); ++i) std::this_thread::sleep_for(1ms);
  }
  // stop() makes serve() return, so it has to come before join(), which would otherwise wait
  // forever. The join is needed because destroying a thread that is still joinable ends the
  // process.
  ~ServedRoutes() {
    server_->stop();
    thread_.join();
  }

  // Each call makes a new client, so several threads can send requests at once without sharing
  // one. The read time-out turns a server that does not answer into an empty result instead of a
  // hanging test.
  httplib::Client client(std::chrono::seconds timeout = 10s) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(timeout);
    return client;
  }
  httplib::Result Get(const std::string& path) const { return client().Get(path); }
  int port() const { return port_; }

 private:
  std::unique_ptr<Listener> server_;
  int port_ = 0;
  std::thread thread_;
};

// routes_ is built with the fixture, so the server is already up when SetUp stores the
// configuration. Storing a new record before every test also undoes what the debug and reload
// routes changed in an earlier one.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::GlobalConfig record;
    record.ip = "127.0.0.1";
    record.zk = "127.0.0.1:2181";
    record.transfer.ns = "/quorvex3/transfer";
    record.http.enabled = true;
    config::SetConfig(record);
  }
  ServedRoutes routes_;
};

TEST_F(ServerTest, ListingHasTwelveRoutesInByteOrderWithUnescapedText) {
  auto res = routes_.Get("/api");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto listing = json::parse(res->body);
  ASSERT_EQ(listing.size(), 12u);
  // The profiling route is listed without its closing slash.
  EXPECT_TRUE(listing.contains("/debug/pprof"));
  EXPECT_FALSE(listing.contains("/debug/pprof/"));
  EXPECT_EQ(listing["/api/upload"], "上传监控数据(新)");
  // The raw body is searched here, because parsing would turn escaped characters back into the
  // same text and hide the difference.
  EXPECT_NE(res->body.find("\"/api/cache\":\"缓存查询\""), std::string::npos) << res->body;
  // The order is read from the raw body too; a parsed object sorts its keys itself and would pass
  // whatever the server sent.
  EXPECT_LT(res->body.find("/api/cache"), res->body.find("/api/collect"));
  EXPECT_LT(res->body.find("/api/version"), res->body.find("/debug/pprof"));
}

TEST_F(ServerTest, VersionKeysInByteOrder) {
  auto res = routes_.Get("/api/version");
  ASSERT_TRUE(res);
  // Matching the whole body also fixes the order of the keys and rules out extra ones.
  EXPECT_TRUE(RE2::FullMatch(res->body, R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.4\.6"\})"))
      << res->body;
}

TEST_F(ServerTest, CacheServesTheTablesAndNamesAnUnknownType) {
  sys::DiskStats sda{.Device = "sda", .ReadRequests = 10, .WriteSectors = 7};
  // The time ends in 250 ms, which is shown as ".25" with the closing zero dropped. The pattern
  // below accepts either "Z" or an offset, since the text depends on the zone of the machine.
  sda.TS = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714557600250));
  funcs::updateDiskStats({sda});
  auto disk = routes_.Get("/api/cache?type=disk");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->status, 200);
  auto table = json::parse(disk->body);
  // Each device has two slots; after a single update the second is still null.
  ASSERT_EQ(table["sda"].size(), 2u);
  EXPECT_EQ(table["sda"][0]["ReadRequests"], 10);
  EXPECT_EQ(table["sda"][0]["WriteSectors"], 7);
  EXPECT_TRUE(table["sda"][1].is_null());
  EXPECT_TRUE(RE2::PartialMatch(table["sda"][0]["TS"].get<std::string>(), R"(:00\.25(Z|[+-]\d\d:\d\d)$)"));
  // Sample keys keep the record's field order.
  EXPECT_LT(disk->body.find("\"Major\""), disk->body.find("\"Device\""));

  auto proc = routes_.Get("/api/cache?type=proc");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->status, 200);
  EXPECT_TRUE(json::parse(proc->body).is_array());

  // The type is case-sensitive, and an empty or absent one is treated like an unknown one. The
  // status stays 200, so a client has to look at the body, which is a JSON string with its quotes.
  for (const char* path : {"/api/cache?type=Disk", "/api/cache?type=", "/api/cache"}) {
    auto res = routes_.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, "\"No this Map\"") << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(ServerTest, DebugRoutesSetTheLiveConfigurationAndEchoTheAddress) {
  auto zk = routes_.Get("/debug/zk");
  ASSERT_TRUE(zk);
  // Without an addr parameter the address is set to the empty text; the old one from SetUp is not
  // kept.
  EXPECT_EQ(zk->body, "\"\"");
  EXPECT_EQ(config::Config()->zk, "");

  auto transfer = routes_.Get("/debug/transfer?addr=%2Fquorvex3%2Ftransfer2");
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->body, "\"/quorvex3/transfer2\"");
  // The "%2F" sequences are decoded before the value is stored.
  EXPECT_EQ(config::Config()->transfer.ns, "/quorvex3/transfer2");

  auto shown = json::parse(routes_.Get("/api/config")->body);
  EXPECT_EQ(shown["zk"], "");
  EXPECT_EQ(shown["transfer"]["ns"], "/quorvex3/transfer2");
}

// A known path with the wrong method gets 404 rather than 405, both for a POST to a GET route and
// for a GET of "/api/update".
TEST_F(ServerTest, UnknownPathsAndMethodsAreNotFound) {
  auto client = routes_.client();
  EXPECT_EQ(client.Post("/api/reload", "", "text/plain")->status, 404);
  EXPECT_EQ(client.Get("/api/nothing")->status, 404);
  EXPECT_EQ(client.Post("/api/version", "", "text/plain")->status, 404);
  EXPECT_EQ(client.Get("/api/update")->status, 404);
}

// The guard wraps a handler and decides by the peer address of the request. The second half reuses
// the same response, which still holds the earlier refusal, so only the call itself is checked
// there.
TEST(LoopbackGuardTest, OnlyLoopbackPeersReachGuardedRoutes) {
  bool called = false;
  auto guarded = LoopbackOnly([&](const Request&, Response&) { called = true; });
  Request req;
  Response res;
  req.remote_addr = "10.1.2.3";
  guarded(req, res);
  EXPECT_FALSE(called);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(json::parse(res.body).contains("message"));

  req.remote_addr = "127.0.0.1";
  guarded(req, res);
  EXPECT_TRUE(called);
}

TEST(RecoveryTest, AFailingHandlerGets500AndTheListenerGoesOn) {
  auto server = newServer();
  server->Get("/throw", [](const Request&, Response&) { throw std::runtime_error("bad input"); });
  // An int is not derived from std::exception, so a recovery that caught just that type would miss
  // it.
  server->Get("/throw-other", [](const Request&, Response&) { throw 42; });
  server->Get("/ok", [](const Request&, Response& res) { ReplyText(res, "fine"); });
  ServedRoutes routes(std::move(server));
  for (const char* path : {"/throw", "/throw-other"}) {
    auto res = routes.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 500) << path;
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));  // the failure's text stays on standard error
  }
  // A further request shows that the two failures did not end the listener.
  auto ok = routes.Get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST(ListenerTest, ATakenPortFailsTheBind) {
  auto first = newServer();
  // Port 0 lets the system choose a free port, and port() then tells which one it was.
  ASSERT_TRUE(first->bind("127.0.0.1", 0));
  const int port = first->port();
  auto second = newServer();
  // This call returns only because the bind fails; a successful serve() would go on serving and
  // block the test. On Linux two sockets that both set SO_REUSEPORT could share the port, so the
  // failure also shows that the listeners do not share it this way.
  auto served = serve(*second, "127.0.0.1", port);
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().text().find(fmt::format("listen tcp 127.0.0.1:{}: bind: ", port)), std::string::npos)
      << served.error().text();
}

TEST(ListenerTest, IdleClientsDoNotHoldUpOthers) {
  ServedRoutes routes;
  // More clients stuck in the middle of their request than the library's
  // fixed pool has threads (the listeners have no read time-out).
  std::vector<int> idle;
  for (int i = 0; i < 24; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(routes.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The empty line that ends the headers is left out, so the server goes on waiting for the rest
    // of each of these 24 requests.
    const std::string partial = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    idle.push_back(fd);
  }
  auto res = routes.client(5s).Get("/api/version");
  // The sockets are closed before the assertion, since a failed ASSERT leaves the function at once
  // and would skip this loop. It also means that the clients are gone when the destructor of
  // routes stops the server.
  for (int fd : idle) close(fd);
  ASSERT_TRUE(res) << "no answer while idle connections are open";
  EXPECT_EQ(res->status, 200);
}

TEST(ListenerTest, ListenBacklogHoldsABurstOfClients) {
  ServedRoutes routes;
  // ss shows a listening socket's backlog in its Send-Q column.
  FILE* pipe = popen(fmt::format("ss -Hltn 'sport = :{}'", routes.port()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  // The outcome is kept so that pclose() runs before an assertion can leave the function.
  bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  ASSERT_TRUE(read);
  std::istringstream fields(line);
  std::string state;
  int queued = 0;
  int backlog = 0;
  // With only TCP asked for and the header switched off, the line starts with the state, Recv-Q
  // and Send-Q.
  fields >> state >> queued >> backlog;
  EXPECT_EQ(state, "LISTEN");
  // The kernel caps a backlog at net.core.somaxconn, so a system with a lower setting fails here
  // whatever the listener asked for.
  EXPECT_GE(backlog, 128) << line;
}

TEST_F(ServerTest, ReloadKeepsTheRunningConfigurationWhenTheFileIsBroken) {
  testing_::LogCapture log;
  // The process id in the name keeps test runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("server_test_reload." + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "cfg.json";
  json record = {{"ip", "127.0.0.1"},
                 {"zk", "first"},
                 {"log", {{"logdir", (dir / "logs").string()}, {"loglevel", "DEBUG"}}},
                 {"package", {{"frequency", 10}}}};
  // The unnamed stream is destroyed at the end of the statement, which writes and closes the file
  // before it is loaded.
  std::ofstream(file) << record.dump();
  // The reload route takes no path, so this call also settles which file the requests below read
  // again.
  config::LoadConfig(file.string(), false);

  record["zk"] = "second";
  std::ofstream(file) << record.dump();
  auto ok = routes_.Get("/api/reload");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(config::Config()->zk, "second");

  // The text breaks off in the middle of the object but already has a new zk. If any of it were
  // applied, the value would be "third" instead of "second".
  std::ofstream(file) << R"({"zk": "third", "package": )";
  auto broken = routes_.Get("/api/reload");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_NE(broken->body.find(file.string()), std::string::npos) << broken->body;
  EXPECT_EQ(config::Config()->zk, "second");

  // Parses, but a queue that cannot work: refused the same way.
  std::ofstream(file) << R"({"zk": "third", "package": {"frequency": 0}})";
  auto refused = routes_.Get("/api/reload");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_NE(refused->body.find("package.frequency must be positive"), std::string::npos) << refused->body;
  EXPECT_EQ(config::Config()->zk, "second");

  // A file that is gone is handled like a broken one: status 500, and the last good configuration
  // stays.
  fs::remove(file);
  auto missing = routes_.Get("/api/reload");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(config::Config()->zk, "second");
  fs::remove_all(dir);
}

TEST_F(ServerTest, BodyLimitFollowsAReload) {
  const fs::path dir = fs::temp_directory_path() / ("server_test_body." + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "cfg.json";
  // Despite its name this only writes the file; a limit takes effect through LoadConfig() or a
  // request to the reload route.
  const auto load = [&](int64_t maxBody) {
    json record = {{"ip", "127.0.0.1"},
                   {"log", {{"logdir", (dir / "logs").string()}}},
                   {"package", {{"frequency", 10}}},
                   {"http", {{"max_body_bytes", maxBody}}}};
    std::ofstream(file) << record.dump();
  };
  load(100);
  config::LoadConfig(file.string(), false);
  // At 150 bytes the body is over the first limit of 100 and under the later ones. It is not JSON
  // either, so it can never be accepted, and the kind of refusal tells how far it got.
  const std::string body(150, 'x');
  const std::string tooLarge = R"({"Message":"request body larger than 100 bytes","RetCode":110102})";
  auto before = routes_.client().Post("/api/upload", body, "application/json");
  ASSERT_TRUE(before);
  // The size is refused with 413, but the reply has the same RetCode, 110102, as a body that
  // cannot be decoded.
  EXPECT_EQ(before->status, 413);
  EXPECT_EQ(before->body, tooLarge);

  // The next request after a reload meets the new limit; 0 means the default.
  for (const int64_t maxBody : {1000, 0}) {
    load(maxBody);
    auto reloaded = routes_.Get("/api/reload");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->body, "ok");
    auto after = routes_.client().Post("/api/upload", body, "application/json");
    ASSERT_TRUE(after);
    // 400 instead of 413 means that the body passed the size limit and failed in the decoder. A
    // limit of 0 taken literally would have refused it.
    EXPECT_EQ(after->status, 400) << maxBody;
    EXPECT_EQ(after->body, R"({"Message":"Invalid data Format","RetCode":110102})") << maxBody;
  }
  fs::remove_all(dir);
}

// The exact counts below, 2 failures for "a.sh" and several zeros, hold only while no other test
// in the same process moves these counters.
TEST(StatsTest, PageHasEightGroupsOfSuffixedKeys) {
  plugins::updateFailedNum("a.sh");
  plugins::updateFailedNum("a.sh");
  ServedRoutes routes;
  // Two pages at once: each request gets its own whole page.
  std::optional<httplib::Result> pages[2];
  // Each thread writes its own element of the array, and the join comes before either is read, so
  // no lock is needed.
  std::thread other([&] { pages[1] = routes.Get("/api/stats"); });
  pages[0] = routes.Get("/api/stats");
  other.join();
  for (auto& res : pages) {
    ASSERT_TRUE(*res);
    EXPECT_EQ((*res)->status, 200);
    EXPECT_EQ((*res)->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NO_THROW(json::parse((*res)->body));
  }
  const std::string body = (*pages[0])->body;
  auto page = json::parse(body);
  std::vector<std::string> groups;
  // A parsed object is walked in key order, so the list of groups below does not depend on the
  // order in the body.
  for (const auto& [group, stats] : page.items()) {
    groups.push_back(group);
    for (const auto& [key, value] : stats.items()) {
      EXPECT_TRUE(key.ends_with("{module=agent,type=gauge,interface=Update,protocol=grpc}")) << key;
    }
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"buildin", "data", "hbsconninfo", "plugin", "proc", "thirdpart",
                                              "transfer", "transferconninfo"}));
  const std::string s = std::string(kStatsKeySuffix);
  EXPECT_EQ(page["plugin"]["quorvex3.collect.plugin.failed.num" + s], json({{"a.sh", 2}}));
  EXPECT_EQ(page["plugin"]["quorvex3.collect.plugin.max.latency" + s], json::object());
  EXPECT_EQ(page["data"]["quorvex3.collect.total.data" + s], 0);
  // This is checked in the raw text because a parsed 0.0 would compare equal to 0. The comma right
  // after the digit rules out a fraction.
  EXPECT_NE(body.find("quorvex3.collect.failed.data" + s + "\":0,"), std::string::npos);  // a whole number
  EXPECT_EQ(page["transferconninfo"]["quorvex3.current.grpc.transfer.connections.num" + s], json::object());
  EXPECT_EQ(page["thirdpart"].size(), 10u);
  EXPECT_EQ(page["data"].size(), 11u);
  for (const char* spool : {"dropped", "failed", "removed"}) {
    EXPECT_EQ(page["data"]["quorvex3.spool." + std::string(spool) + ".nums" + s], 0) << spool;
  }
  EXPECT_EQ(page["data"]["quorvex3.transfer.rejected.nums" + s], 0);

  const auto& proc = page["proc"];
  EXPECT_EQ(proc["quorvex3.collect.LastUploadTime" + s], 0);
  EXPECT_GE(proc["quorvex3.collect.tasks" + s].get<int64_t>(), 2);  // this thread and the listener
  EXPECT_GT(proc["quorvex3.collect.memUsage(m)" + s].get<int64_t>(), 0);
  EXPECT_TRUE(proc["quorvex3.collect.cpuPercent" + s].is_number());
  EXPECT_TRUE(RE2::FullMatch(proc["quorvex3.collect.startTime" + s].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"));
}

TEST(StatsTest, OwnProcessReadings) {
  auto created = GetCreateTime();
  ASSERT_TRUE(created) << created.error().text();
  auto age = std::chrono::system_clock::now() - *created;
  EXPECT_GE(age, 0s);
  EXPECT_LT(age, 10min);
  // Cutting to whole seconds changes nothing, so the creation time has no fraction.
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(*created), *created);

  auto cpu = GetCPUPercent();
  ASSERT_TRUE(cpu);
  // Zero is allowed, as a process that has just started may have used hardly any processor time.
  EXPECT_GE(*cpu, 0);

  auto mem = GetMemUsage();
  ASSERT_TRUE(mem);
  EXPECT_GT(*mem, 0);
}

TEST(StatsTest, ThreadList) {
  std::atomic<bool> done{false};
  std::thread named([&] {
    // Linux allows 15 characters for a thread name; this one has 13 and is not refused.
    pthread_setname_np(pthread_self(), "named_by_test");
    while (!done) std::this_thread::sleep_for(1ms);
  });
  // Gives the new thread time to set its name before the list is taken.
  std::this_thread::sleep_for(20ms);
  auto threads = ListThreads();
  // The thread is ended and joined before the checks, so a failing one cannot leave it running.
  done = true;
  named.join();
  EXPECT_EQ(static_cast<int64_t>(threads.size()) >= 2, true);
  bool found = false;
  for (const auto& thread : threads) found = found || thread.name == "named_by_test";
  EXPECT_TRUE(found);
}

TEST(ReplyTest, Rfc3339InTheLocalZone) {
  const char* saved = getenv("TZ");
  // Copied because setenv() may make the pointer from getenv() invalid; afterwards saved serves
  // only to tell whether TZ was set.
  std::string savedZone = saved ? saved : "";
  struct Case {
    const char* zone;
    int64_t nanos;
    bool fractional;
    const char* text;
  };
  // The digit separator splits seconds from nanoseconds. A fraction loses its closing zeros, so
  // 250000000 becomes ".25", 1 needs all nine digits, and 0 gives no point at all. POSIX zones
  // count positive to the west, so "CST-8" is eight hours ahead of UTC and 10:00 becomes 18:00.
  // The row with one nanosecond needs a system clock that counts nanoseconds.
  for (const auto& c : std::array<Case, 5>{{{"UTC0", 1714557600'000000000, true, "2024-05-01T10:00:00Z"},
                                            {"UTC0", 1714557600'250000000, true, "2024-05-01T10:00:00.25Z"},
                                            {"UTC0", 1714557600'000000001, true, "2024-05-01T10:00:00.000000001Z"},
                                            {"UTC0", 1714557600'250000000, false, "2024-05-01T10:00:00Z"},
                                            {"CST-8", 1714557600'000000000, false, "2024-05-01T18:00:00+08:00"}}}) {
    setenv("TZ", c.zone, 1);
    // Makes the C library read the changed TZ; not every conversion function does so by itself.
    tzset();
    auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(c.nanos)));
    EXPECT_EQ(FormatRfc3339(when, c.fractional), c.text) << c.zone;
  }
  setenv("TZ", "EST+5", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(1714557600)), false),
            "2024-05-01T05:00:00-05:00");
  // An unset TZ and an empty one mean different things, the system's zone and UTC, so a variable
  // that was absent is removed again.
  if (saved) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ReplyTest, JsonKeepsKeysSortedAndReplacesInvalidUtf8) {
  // Capitals come before small letters in byte order, so "B" is first. The accented letter stays
  // as it is instead of becoming an escape.
  EXPECT_EQ(DumpJson({{"b", 1}, {"a", "é"}, {"B", 2}}), "{\"B\":2,\"a\":\"é\",\"b\":1}");
  // The byte 0xFF cannot occur in UTF-8 and comes out as U+FFFD, the bytes EF BF BD. With its
  // default settings the JSON library throws on such text.
  EXPECT_EQ(DumpJson("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace agent::http
