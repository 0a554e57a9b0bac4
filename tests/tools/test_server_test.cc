// The test server tool as the other tests use it: requests recorded in their
// JSON form, answers shaped by its flags and by the control file while it runs.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include "quorvex3/heartbeat.grpc.pb.h"
#include "quorvex3/namenode.pb.h"
#include "quorvex3/transfer.grpc.pb.h"
#include "support/test_certs.h"
#include "support/test_server_process.h"
#include "support/zk_server.h"

namespace agent::testing_ {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Opens a plaintext channel, which suits a server started without --tls-cert. The connection
// itself is only made when the first call needs it.
std::shared_ptr<::grpc::Channel> Connect(const TestServerProcess& server) {
  ::grpc::ChannelArguments arguments;
  // gRPC would otherwise follow a proxy set in the environment, and calls to the local server
  // could be sent there.
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return ::grpc::CreateCustomChannel(server.address(), ::grpc::InsecureChannelCredentials(), arguments);
}

// A ClientContext may serve only one call, so each call gets a new one. The temporary pointer
// lives until the end of the full expression, which is long enough for the blocking calls here; an
// asynchronous call would have to keep it.
std::unique_ptr<::grpc::ClientContext> WithDeadline(std::chrono::milliseconds timeout) {
  auto context = std::make_unique<::grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

// The tests rely on there being three values with the load metric last, and on Frequency staying
// unset, so that it is missing from the recorded JSON.
quorvex3::TransferRequest ThreeValues() {
  quorvex3::TransferRequest request;
  request.set_sessionid("session-1");
  request.set_ip("10.0.0.1");
  request.set_token("1234567890");
  for (const char* metric : {"sys.host.cpu.idle", "sys.host.mem.used", "sys.host.load.1min"}) {
    auto* value = request.add_metricvalues();
    value->set_metric(metric);
    value->set_endpoint("10.0.0.1");
    value->set_value(1.5);
    value->set_timestamp(1700000000);
  }
  return request;
}

// The flags become the start values of the server's control document. "sshd:1" is split at the
// colon into ProcessName "sshd" and ProcessType 1.
TEST(TestServer, RecordsRequestsAndAnswersFromItsFlags) {
  TestServerProcess server({"--invalid", "2", "--latency", "7", "--process", "sshd:1", "--monitor-port", "22"});
  auto transfer = quorvex3::Transfer::NewStub(Connect(server));
  auto heartBeater = quorvex3::HeartBeater::NewStub(Connect(server));

  quorvex3::TransferResponse updated;
  ASSERT_TRUE(transfer->Update(WithDeadline(5s).get(), ThreeValues(), &updated).ok());
  // Total is counted from the request's values and the session id is echoed, while Invalid and
  // Latency come straight from the flags.
  EXPECT_EQ(updated.total(), 3);
  EXPECT_EQ(updated.invalid(), 2);
  EXPECT_EQ(updated.latency(), 7);
  EXPECT_EQ(updated.sessionid(), "session-1");

  quorvex3::MonitorItemsRequest itemsRequest;
  itemsRequest.set_ip("10.0.0.1");
  itemsRequest.set_sessionid("session-2");
  quorvex3::MonitorItemsResponse items;
  ASSERT_TRUE(heartBeater->MonitorItems(WithDeadline(5s).get(), itemsRequest, &items).ok());
  ASSERT_EQ(items.monitorprocesses_size(), 1);
  EXPECT_EQ(items.monitorprocesses(0).processname(), "sshd");
  EXPECT_EQ(items.monitorprocesses(0).processtype(), 1);
  ASSERT_EQ(items.monitorports_size(), 1);
  EXPECT_EQ(items.monitorports(0), 22u);
  EXPECT_EQ(items.sessionid(), "session-2");

  // The server writes and flushes a record before it answers, so both records are in the file once
  // the calls have returned.
  const auto records = server.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["method"], "Update");
  // The server turns bytes fields into string fields before it prints the JSON, so such texts stay
  // readable instead of appearing in base64.
  const json& request = records[0]["request"];
  EXPECT_EQ(request["Ip"], "10.0.0.1");
  EXPECT_EQ(request["Token"], "1234567890");
  ASSERT_EQ(request["MetricValues"].size(), 3u);
  EXPECT_EQ(request["MetricValues"][2]["Metric"], "sys.host.load.1min");
  EXPECT_EQ(request["MetricValues"][2]["Timestamp"], "1700000000");  // 64-bit numbers are JSON strings
  EXPECT_FALSE(request["MetricValues"][2].contains("Frequency"));    // zero values are left out
  // Comparing the whole record also shows that a call answered normally carries no "answer" key.
  EXPECT_EQ(records[1],
            json::parse(R"({"method":"MonitorItems","request":{"Ip":"10.0.0.1","SessionId":"session-2"}})"));

  EXPECT_NE(server.Output().find("Update ip=10.0.0.1 values=3\n"), std::string::npos) << server.Output();
  EXPECT_EQ(server.Stop(), 0);  // SIGTERM ends it cleanly
}

// The server reads the control file anew for every call, so each SetControl() takes effect on the
// next call without a restart.
TEST(TestServer, ControlFileChangesBehaviourWhileRunning) {
  TestServerProcess server({"--monitor-port", "22"});
  auto transfer = quorvex3::Transfer::NewStub(Connect(server));
  auto heartBeater = quorvex3::HeartBeater::NewStub(Connect(server));
  quorvex3::TransferResponse updated;
  quorvex3::MonitorItemsResponse items;
  quorvex3::KernelLogConfResponse rules;

  server.SetControl({{"fail", {"Update"}}, {"hang", {"MonitorItems"}}});
  auto failed = transfer->Update(WithDeadline(5s).get(), ThreeValues(), &updated);
  EXPECT_EQ(failed.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  // A steady clock keeps the measurement independent of changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  auto hung = heartBeater->MonitorItems(WithDeadline(300ms).get(), {}, &items);
  EXPECT_EQ(hung.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The status alone would not show that the call was held open; the elapsed time does.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(server.Records().size(), 2u);  // refused calls are recorded too

  // This document replaces the previous one. The server lays it over its start values, not over
  // earlier overrides, so "fail" and "hang" no longer apply and both methods answer again.
  server.SetControl(json::parse(R"({
    "invalid": 3,
    "MonitorPorts": [80, 443],
    "KlogConfs": [{"Id": 4, "Name": "oom", "Content": "Out of memory", "ModifyTime": 9, "ShortName": "oom"}]
  })"));
  ASSERT_TRUE(transfer->Update(WithDeadline(5s).get(), ThreeValues(), &updated).ok());
  EXPECT_EQ(updated.invalid(), 3);
  ASSERT_TRUE(heartBeater->MonitorItems(WithDeadline(5s).get(), {}, &items).ok());
  ASSERT_EQ(items.monitorports_size(), 2);  // the file's list replaces the start value
  EXPECT_EQ(items.monitorports(1), 443u);
  ASSERT_TRUE(heartBeater->KernelLogConf(WithDeadline(5s).get(), {}, &rules).ok());
  ASSERT_EQ(rules.klogconfs_size(), 1);
  EXPECT_EQ(rules.klogconfs(0).content(), "Out of memory");
  EXPECT_EQ(rules.klogconfs(0).modifytime(), 9);

  // An entry that is not a port number makes the JSON conversion in HandOut() fail, which becomes
  // INTERNAL. The successful call after it shows that the server kept running.
  server.SetControl({{"MonitorPorts", {{{"NoSuchField", 1}}}}});  // a broken hand-out is an error, not a crash
  EXPECT_EQ(heartBeater->MonitorItems(WithDeadline(5s).get(), {}, &items).error_code(), ::grpc::StatusCode::INTERNAL);

  std::filesystem::remove(server.controlPath());  // back to the start values
  ASSERT_TRUE(heartBeater->MonitorItems(WithDeadline(5s).get(), {}, &items).ok());
  ASSERT_EQ(items.monitorports_size(), 1);
  EXPECT_EQ(items.monitorports(0), 22u);
}

// Returns an empty string, without an error, when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The first case is the one that works, and each other case changes a single thing in it, so a
// refusal can be put down to that one difference.
TEST(TestServer, ServesMutualTlsWithTestCertificates) {
  const TestCa ca("tls");
  const TestCa stranger("stranger");
  const CertFiles server = ca.Issue("server");
  // Signed by the same authority as the good certificate, with a validity that ended a day ago, so
  // only the dates can cause the refusal.
  const CertFiles expired = ca.Issue("expired", {.notBefore = -48h, .notAfter = -24h});
  const CertFiles client = ca.Issue("client", {.names = {"agent"}, .client = true});
  // Has the same name and purpose as the accepted client certificate; only the signing authority
  // differs.
  const CertFiles strangerClient = stranger.Issue("client", {.names = {"agent"}, .client = true});
  // Its paths stay empty, which the loop below takes as "offer no certificate".
  const CertFiles noClient;

  TestServerProcess fresh({"--tls-cert", server.cert, "--tls-key", server.key, "--tls-client-ca", ca.caFile()});
  TestServerProcess stale({"--tls-cert", expired.cert, "--tls-key", expired.key, "--tls-client-ca", ca.caFile()});
  // The references point to the servers and certificates above, which must outlive the table.
  struct Case {
    const char* name;
    const TestServerProcess& server;
    std::string trusted;  // the authority the client trusts
    const CertFiles& client;
    bool ok;
  } cases[] = {
      {"both sides signed by the trusted authority", fresh, ca.caFile(), client, true},
      {"server signed by another authority", fresh, stranger.caFile(), client, false},
      {"no client certificate", fresh, ca.caFile(), noClient, false},
      {"client signed by another authority", fresh, ca.caFile(), strangerClient, false},
      {"expired server certificate", stale, ca.caFile(), client, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadFile(c.trusted);
    // Key and chain are set together or not at all; with neither, the client has nothing to
    // present and the server, which requires a certificate, refuses it.
    if (!c.client.cert.empty()) {
      tls.pem_private_key = ReadFile(c.client.key);
      tls.pem_cert_chain = ReadFile(c.client.cert);
    }
    ::grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    auto transfer = quorvex3::Transfer::NewStub(
        ::grpc::CreateCustomChannel(c.server.address(), ::grpc::SslCredentials(tls), arguments));
    quorvex3::TransferResponse updated;
    const auto status = transfer->Update(WithDeadline(5s).get(), ThreeValues(), &updated);
    // A refused handshake fails the call at once rather than at its deadline.
    EXPECT_EQ(status.error_code(), c.ok ? ::grpc::StatusCode::OK : ::grpc::StatusCode::UNAVAILABLE)
        << status.error_message();
  }
  // Four of the five cases call this server. A refused handshake ends before the service method
  // runs, so it leaves no record.
  EXPECT_EQ(fresh.Records("Update").size(), 1u);  // only the trusted client got through
  EXPECT_TRUE(stale.Records().empty());
}

// A plain ZooKeeper session for reading what the tool registered.
class ZkReader {
 public:
  // zookeeper_init returns before the session exists, and Watcher reports the connection from the
  // client's own thread. The predicate covers an event that arrives before the wait begins. After
  // 10 seconds without a connection the constructor returns all the same.
  explicit ZkReader(const std::string& hosts) {
    zh_ = zookeeper_init(hosts.c_str(), &ZkReader::Watcher, 10000, nullptr, this, 0);
    std::unique_lock lock(mu_);
    connected_.wait_for(lock, 10s, [&] { return isConnected_; });
  }
  // Runs before the members are destroyed, so a late event still finds the mutex and the condition
  // variable alive.
  ~ZkReader() { zookeeper_close(zh_); }

  // An empty result stands for a node without children as well as for a read that failed.
  std::vector<std::string> Children(const std::string& path) {
    String_vector children{};
    std::vector<std::string> names;
    if (zoo_get_children(zh_, path.c_str(), 0, &children) != ZOK) return names;
    for (int i = 0; i < children.count; ++i) names.emplace_back(children.data[i]);
    // The C client allocated the names, so they are copied into strings first and then released
    // here.
    deallocate_String_vector(&children);
    return names;
  }

  // zoo_get takes the buffer's capacity in size and returns the data's length in it, or -1 for a
  // node without data. The string is built from that length because a serialized message may
  // contain zero bytes.
  std::string Data(const std::string& path) {
    char buffer[1024];
    int size = sizeof buffer;
    if (zoo_get(zh_, path.c_str(), 0, buffer, &size, nullptr) != ZOK || size < 0) return "";
    return std::string(buffer, static_cast<size_t>(size));
  }

 private:
  // Called for other session states too, such as connecting; only the connected state releases the
  // constructor. The context is the reader passed to zookeeper_init.
  static void Watcher(zhandle_t*, int type, int state, const char*, void* context) {
    if (type != ZOO_SESSION_EVENT || state != ZOO_CONNECTED_STATE) return;
    auto* self = static_cast<ZkReader*>(context);
    std::lock_guard lock(self->mu_);
    self->isConnected_ = true;
    self->connected_.notify_all();
  }

  zhandle_t* zh_ = nullptr;
  std::mutex mu_;
  std::condition_variable connected_;
  // Guarded by mu_. Once set it is not cleared, so it tells that a connection was made, not that
  // it still stands.
  bool isConnected_ = false;
};

TEST(TestServer, RegistersInZooKeeperWhileItRuns) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  ZkServer zk;
  TestServerProcess server({"--zk", zk.ConnStr(), "--register", "/quorvex3/transfer", "--register", "/deep/er/hbs"});
  // Registration runs on a thread of the server and may finish after the server is already
  // listening. Paths are registered in the order of the flags and the first failure stops the
  // round, so the line for the second path means the first is done too.
  ASSERT_TRUE(server.WaitForOutput("registered /deep/er/hbs/", 15s)) << server.Output();
  ZkReader reader(zk.ConnStr());

  for (const std::string path : {"/quorvex3/transfer", "/deep/er/hbs"}) {
    const auto children = reader.Children(path);
    ASSERT_EQ(children.size(), 1u) << path;
    // The child's name is the server's address, a dash and a sequence number added by ZooKeeper,
    // so only the beginning can be compared.
    EXPECT_EQ(children[0].rfind(server.address() + "-", 0), 0u) << children[0];
    quorvex3::NameNodeContent content;
    ASSERT_TRUE(content.ParseFromString(reader.Data(path + "/" + children[0]))) << path;
    EXPECT_EQ(content.ip(), "127.0.0.1");
    EXPECT_EQ(content.port(), static_cast<uint32_t>(server.port()));
  }

  // On SIGTERM the server closes its ZooKeeper session before it exits, so the nodes are gone
  // without waiting for a session timeout.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(reader.Children("/quorvex3/transfer").empty());  // ephemeral: gone with the session
  EXPECT_TRUE(reader.Children("/deep/er/hbs").empty());
}

}  // namespace
}  // namespace agent::testing_
