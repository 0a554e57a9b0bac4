/*
 * Sends the agent's own values to a fake server and checks what arrived, what the caller's batch
 * still holds, and what the counters, the pool and the log show. The main path takes its
 * destination from the configuration or else from the name service, and keeps connections in a
 * shared pool; the gray and text paths dial for each call. The counters outlive a test, so sums
 * are checked as differences from a value read at the start. The last tests need no server and
 * cover session ids and the log forms of messages.
 */
#include "grpc/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/metrics.h"
#include "define/counters.h"
#include "grpc/connection.h"
#include "grpc/format.h"
#include "grpc_test_support.h"

namespace agent::grpc {
namespace {

using ::testing::SizeIs;

class TransferTest : public testing::ClientTest {
 protected:
  // The main and text paths then go straight to the fake server without a name lookup. The gray
  // path ignores this address.
  void UseFixedAddress() {
    Configure([&](config::GlobalConfig& c) { c.transfer.addr = server_.address(); });
  }

  testing::FakeServer server_;
};

// The values differ in tag and number so that a lost or swapped one is noticed: Batch(3) gives
// cpu0 to cpu2 with 0.5, 1.5 and 2.5.
MetricBatch Batch(int count) {
  MetricBatch batch;
  for (int i = 0; i < count; ++i) {
    auto* value = batch.Add();
    value->set_metric("sys.host.cpu.usage");
    value->set_endpoint("10.9.8.7");
    value->set_tags("cpu=cpu" + std::to_string(i));
    value->set_value(i + 0.5);
    value->set_timestamp(1700000000);
    value->set_metrictype("GAUGE");
    value->set_frequency(60);
  }
  return batch;
}

// The values are moved into the request for the time of the call and back afterwards. The caller
// must find them unchanged, because the same batch is sent again on a retry.
TEST_F(TransferTest, UpdateLendsTheValuesToARequestOfTheAgent) {
  UseFixedAddress();
  MetricBatch batch = Batch(3);
  const MetricBatch original = batch;
  // The address of the first value is kept to tell the same object from an equal copy.
  const MetricValue* first = &batch.Get(0);

  ASSERT_TRUE(Update(batch, 0));
  ASSERT_TRUE(Update(batch, 1));
  EXPECT_EQ(&batch.Get(0), first) << "the values were not copied";
  ASSERT_EQ(batch.size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(batch.Get(i).SerializeAsString(), original.Get(i).SerializeAsString());

  MetricBatch empty;
  ASSERT_TRUE(Update(empty, 0));
  const auto requests = server_.updates();
  ASSERT_THAT(requests, SizeIs(2)) << "an empty list is not sent";
  for (const auto& request : requests) {
    EXPECT_EQ(request.ip(), "10.9.8.7");
    EXPECT_TRUE(testing::IsSessionId(request.sessionid())) << request.sessionid();
    EXPECT_EQ(request.token(), AgentToken());
    ASSERT_EQ(request.metricvalues_size(), 3);
    EXPECT_EQ(request.metricvalues(2).tags(), "cpu=cpu2");
  }
  // The id belongs to the attempt, not to the batch: sending the same batch twice gives two ids.
  EXPECT_NE(requests[0].sessionid(), requests[1].sessionid());
  EXPECT_TRUE(testing::HasShape(AgentToken(), "9999999999")) << AgentToken();

  // Only the first attempt logs its body, never with the token.
  const auto bodies = LogLinesWith("] [DEBUG][grpc][Update] request to transfer: " + server_.address() + ",body: ");
  ASSERT_THAT(bodies, SizeIs(1));
  EXPECT_NE(bodies[0].find(R"(MetricValues { Metric: "sys.host.cpu.usage")"), std::string::npos) << bodies[0];
  // requests[1] was the retry, so this shows that the response is logged on a retry although the
  // request body is not.
  EXPECT_THAT(LogLinesWith("] [DEBUG][grpc][Update] response from transfer: " + server_.address() +
                           R"(,body: {"Total":3,"Invalid":0,"Latency":0,"Message":"","SessionId":")" +
                           requests[1].sessionid() + R"("})"),
              SizeIs(1));
  ExpectNoLineContains(AgentToken());

  // The configured token replaces the built-in one.
  Configure([](config::GlobalConfig& c) { c.transfer.token = "0000000042"; });
  // The token is read for each call, so a changed configuration takes effect without a new
  // connection or a restart.
  ASSERT_TRUE(Update(batch, 0));
  EXPECT_EQ(server_.updates().back().token(), "0000000042");
  ExpectNoLineContains("0000000042");
}

TEST_F(TransferTest, MainAddressComesFromTheNameServiceWithoutAFixedOne) {
  // No fixed address is set in this test, so the lookup decides where the batch goes.
  MetricBatch batch = Batch(1);
  testing::SetNames("transferns", {server_.address()});
  ASSERT_TRUE(Update(batch, 0));
  ASSERT_THAT(server_.updates(), SizeIs(1));

  // Empties the name. The earlier call has left a pooled connection to the server, but without an
  // address the update fails before it can borrow it.
  nameservice::nameContainer().SetNameBatch("transferns", {}, {});
  auto failed = Update(batch, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "get transfer addr from zk failed");
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][Update] get transfer addr from zk failed:"), SizeIs(1));
}

// The server's status reaches the caller with its code, and the connection
// that carried the answer stays pooled.
TEST_F(TransferTest, RefusedCallKeepsItsCodeAndItsConnection) {
  UseFixedAddress();
  MetricBatch batch = Batch(2);
  // Atomic because the handler reads it on a server thread while the test changes it between
  // calls.
  std::atomic<bool> refusing = true;
  server_.onUpdate = [&](const quorvex3::TransferRequest&, quorvex3::TransferResponse*) {
    return refusing ? ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "metric refused") : ::grpc::Status::OK;
  };
  const int64_t created = define::TransferCreateGrpcConnections;
  auto failed = Update(batch, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "rpc error: code = InvalidArgument desc = metric refused");
  EXPECT_EQ(failed.error().code(), 3);
  // A refusal is still an answer, so the connection works and goes back to the pool.
  EXPECT_EQ(GGrpcCache.GetConnNums().at(server_.address()), 1);
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][Update] sender to transfer: " + server_.address() +
                           " failed: rpc error: code = InvalidArgument desc = metric refused"),
              SizeIs(1));
  EXPECT_EQ(batch.size(), 2) << "the values are given back on failure too";

  refusing = false;
  ASSERT_TRUE(Update(batch, 0));
  EXPECT_EQ(define::TransferCreateGrpcConnections - created, 1) << "one connection served both calls";

  // The gray and text paths dial for each call; their failures keep the code too.
  testing::SetNames("transfergray", {server_.address()});
  refusing = true;
  // Here too the server's INVALID_ARGUMENT arrives as code 3.
  auto gray = UpdateGary(batch);
  ASSERT_FALSE(gray);
  EXPECT_EQ(gray.error().code(), 3);
}

// The handler reports each point as invalid, which must not lower the number of values counted as
// sent.
TEST_F(TransferTest, UpdateCountsValuesLatenciesAndConnections) {
  UseFixedAddress();
  std::atomic<int64_t> latency = 7;
  server_.onUpdate = [&](const quorvex3::TransferRequest& request, quorvex3::TransferResponse* response) {
    response->set_total(request.metricvalues_size());
    response->set_invalid(request.metricvalues_size());  // ignored for the agent's own values
    response->set_latency(latency);
    return ::grpc::Status::OK;
  };
  common::metrics::Registry registry;
  ASSERT_TRUE(RegisterConnGauges(registry));
  const int64_t sent = define::TransferSuccessNum, created = define::TransferCreateGrpcConnections;
  MetricBatch batch = Batch(3);

  ASSERT_TRUE(Update(batch, 0));
  ASSERT_TRUE(Update(batch, 0));  // reuses the pooled connection
  // Two calls with 3 values each make 6.
  EXPECT_EQ(define::TransferSuccessNum - sent, 6);
  EXPECT_EQ(define::TransferCurrentLatency, 7);
  // The maximum may already be higher from an earlier test in the same process, so only a lower
  // bound is certain.
  EXPECT_GE(define::TransferMaxLatency, 7);
  EXPECT_EQ(define::TransferCreateGrpcConnections - created, 1);
  // The gauge shows the running total, not the increase within this test, so the expected text
  // uses the counter's full value. The doubled braces print as single ones.
  const std::string gauge = fmt::format("transfer_connections_create{{connections=\"TransferCreate\"}} {}",
                                        define::TransferCreateGrpcConnections.load());
  EXPECT_NE(registry.Expose().find(gauge), std::string::npos) << registry.Expose();

  latency = 2;
  // Read before a call with a lower latency of 2, which must change the current value and leave
  // the maximum alone.
  const int64_t max = define::TransferMaxLatency;
  ASSERT_TRUE(Update(batch, 0));
  EXPECT_EQ(define::TransferCurrentLatency, 2);
  EXPECT_EQ(define::TransferMaxLatency, max) << "a maximum is never lowered";
}

// Eight threads send 20 batches each, which makes the 160 requests checked below. A connection
// shared by two senders, or one not given back, would show in the final counts.
TEST_F(TransferTest, ConcurrentSendersEachBorrowTheirOwnConnection) {
  UseFixedAddress();
  const int64_t created = define::TransferCreateGrpcConnections;
  std::atomic<int> failures = 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      // Each thread needs its own batch, because an update takes the values out of it while the
      // call runs.
      MetricBatch batch = Batch(5);
      for (int i = 0; i < 20; ++i) {
        // Failures are counted here and checked after the join. The size check catches values that
        // did not come back, and retry number 1 keeps the bodies out of the log.
        if (!Update(batch, 1) || batch.size() != 5) ++failures;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(failures, 0);
  EXPECT_THAT(server_.updates(), SizeIs(160));
  const int64_t dialled = define::TransferCreateGrpcConnections - created;
  // The number depends on timing: threads that happen to run one after another can share a single
  // connection, while eight at once need up to eight.
  EXPECT_GE(dialled, 1);
  EXPECT_LE(dialled, 8) << "at most one connection per concurrent sender";
  // All senders have been joined, so the pool must hold as many connections as were dialled.
  EXPECT_EQ(GGrpcCache.GetConnNums().at(server_.address()), dialled) << "every connection came back";
}

TEST_F(TransferTest, HangingServerFailsTheCallAtTheDeadline) {
  UseFixedAddress();
  // The handler keeps the call open past the client's deadline, so the timeout is the only way it
  // can end.
  server_.onUpdate = [&](const quorvex3::TransferRequest&, quorvex3::TransferResponse*) {
    server_.Hang();
    return ::grpc::Status::OK;
  };
  MetricBatch batch = Batch(1);
  const auto start = std::chrono::steady_clock::now();
  auto failed = Update(batch, 0);  // transfer.timeout is 1 second
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_EQ(failed.error().code(), 4);
  // The lower bound shows that the call really waited for its deadline and did not fail early for
  // another reason. The upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_FALSE(GGrpcCache.GetConnNums().contains(server_.address()))
      << "unanswered: its connection is closed, and the address leaves the pool";
}

// The gray path differs from the main one in three ways checked here: it sends an empty list, it
// does not add to the main success counter, and it leaves nothing in the pool.
TEST_F(TransferTest, GrayCopyGoesToTheGrayServersOverAFreshConnection) {
  testing::SetNames("transfergray", {server_.address()});
  const int64_t sent = define::TransferSuccessNum;
  MetricBatch batch = Batch(2);
  ASSERT_TRUE(UpdateGary(batch));
  MetricBatch empty;
  ASSERT_TRUE(UpdateGary(empty)) << "an empty list is sent all the same";
  const auto requests = server_.updates();
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_EQ(requests[0].metricvalues_size(), 2);
  EXPECT_EQ(requests[0].token(), AgentToken());
  EXPECT_EQ(requests[1].metricvalues_size(), 0);
  EXPECT_EQ(batch.size(), 2);
  // Compared with the value from before both gray calls, so it must not have moved at all.
  EXPECT_EQ(define::TransferSuccessNum, sent);
  EXPECT_FALSE(GGrpcCache.GetConnNums().contains(server_.address())) << "not pooled";
  EXPECT_THAT(LogLinesWith("] [INFO][grpc][UpdateGary] request to transfer: " + server_.address() + ",body: "),
              SizeIs(2));
  EXPECT_THAT(LogLinesWith("] [INFO][grpc][UpdateGary] response from transfer: " + server_.address()), SizeIs(2));
  ExpectNoLineContains(AgentToken());

  nameservice::nameContainer().SetNameBatch("transfergray", {}, {});
  Configure([&](config::GlobalConfig& c) { c.transfer.addr = server_.address(); });  // not used by the gray path
  // The main path would succeed with the address just configured, so this failure shows that the
  // gray path looks only at its own name.
  auto failed = UpdateGary(batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "get UpdateGary addr from zk failed");
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][UpdateGary] get transfer addr from zk failed:"), SizeIs(1));
}

// Values here are text, such as "up", and have a batch type of their own. As with numbers, the
// batch must be whole again after the call.
TEST_F(TransferTest, StringUpdateSendsTextValuesAndLogsADigest) {
  UseFixedAddress();
  StringBatch batch;
  auto* value = batch.Add();
  value->set_metric("sys.host.state");
  value->set_endpoint("10.9.8.7");
  value->set_tags("svc=a");
  value->set_value("up");
  value->set_timestamp(5);
  ASSERT_TRUE(StringUpdate(batch));
  EXPECT_EQ(batch.size(), 1);
  const auto requests = server_.stringUpdates();
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].token(), AgentToken());
  EXPECT_EQ(requests[0].metricvalues(0).value(), "up");
  // The digest is a single JSON object with the received session id and no token. The timestamp is
  // a plain number and not quoted.
  EXPECT_THAT(LogLinesWith("] [INFO][grpc][StringUpdate] request to transfer: " + server_.address() +
                           R"(,body: {"sessionid":")" + requests[0].sessionid() +
                           R"(","ip":"10.9.8.7","metricvalues":[{"metric":"sys.host.state","endpoint":"10.9.8.7",)"
                           R"("tags":"svc=a","value":"up","timestamp":5}]})"),
              SizeIs(1));
  ExpectNoLineContains(AgentToken());
}

TEST_F(TransferTest, FreshConnectionsUseTheEnvironmentProxyExceptForLoopback) {
  // A listener on 127.0.0.1 standing in for an HTTP proxy.
  const auto [listener, port] = testing::ListenOnLoopback();
  ASSERT_GE(listener, 0);
  ::setenv("grpc_proxy", fmt::format("http://127.0.0.1:{}", port).c_str(), 1);

  // The proxy variable is already set here and nobody answers on the listener yet, so this call
  // can succeed only by going around the proxy.
  testing::SetNames("transfergray", {server_.address()});
  MetricBatch batch = Batch(1);
  EXPECT_TRUE(UpdateGary(batch)) << "loopback is reached directly";

  // A documentation address (never reached): the request goes to the proxy.
  testing::SetNames("transfergray", {"192.0.2.1:4567"});
  // The call waits for the proxy's answer, so it runs on a thread of its own while the test plays
  // the proxy.
  std::thread caller([] {
    MetricBatch values = Batch(1);
    (void)UpdateGary(values);
  });
  // Waits at most 5 seconds for the client to connect, so that accept does not block without end
  // when no connection comes.
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
  const int proxied = ::accept(listener, nullptr, nullptr);
  std::string received;
  char buffer[512];
  ssize_t n = 0;
  // The request head may arrive in pieces, so reading goes on until the blank line that ends it.
  // It also stops when the client closes or a read fails, since read then returns 0 or -1.
  while (received.find("\r\n\r\n") == std::string::npos && (n = ::read(proxied, buffer, sizeof buffer)) > 0) {
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(proxied);
  // The proxy's side is closed first, without an answer. That ends the waiting call, and only then
  // can the thread be joined.
  caller.join();
  ::unsetenv("grpc_proxy");
  ::close(listener);
  // CONNECT must name the real destination, host and port. The minor HTTP version is left open.
  EXPECT_TRUE(received.starts_with("CONNECT 192.0.2.1:4567 HTTP/1.")) << received;
}

// The set drops duplicates, so 50 entries from 50 rounds mean that no id came twice.
TEST(SessionIdTest, IdsStayWellFormedAndDistinctAcrossRefillsOfTheirPool) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewSessionId();
    EXPECT_TRUE(testing::IsSessionId(id)) << id;
    // The id is moved away last, because the check above still prints it when it fails.
    ids.insert(std::move(id));
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(FormatTest, LogFormsOfMessages) {
  quorvex3::HeartbeatAliveRequest alive;
  alive.set_ip("1.2.3.4");
  alive.set_count(3);
  EXPECT_EQ(JsonForm(alive), R"({"Ip":"1.2.3.4","Count":3})") << "zero values left out, numbers as numbers";

  quorvex3::KernelLogConfResponse klog;
  auto* conf = klog.add_klogconfs();
  conf->set_id(9);
  // The byte 0xff cannot occur in UTF-8. Both log forms below replace it with U+FFFD, whose bytes
  // are EF BF BD, so the line stays valid text.
  conf->set_name("oom\xff");
  conf->set_modifytime(100);
  EXPECT_EQ(JsonForm(klog), "{\"KlogConfs\":[{\"Id\":9,\"Name\":\"oom\xEF\xBF\xBD\",\"ModifyTime\":100}]}");
  // Unlike the JSON form, the digest writes empty strings too. It leaves out the modify time,
  // although 100 is set here.
  EXPECT_EQ(
      KernelLogDigest(klog),
      "{\"Items\":[{\"Id\":9,\"Name\":\"oom\xEF\xBF\xBD\",\"Content\":\"\",\"ShortName\":\"\"}],\"SessionId\":\"\"}");

  quorvex3::TransferRequest request;
  request.set_sessionid("s");
  request.set_token("1234567890");
  request.add_metricvalues()->set_value(1.5);
  // The token is taken out while the text is written and put back afterwards, so the request can
  // still be sent after it was logged.
  EXPECT_EQ(RequestText(request), R"(SessionId: "s" MetricValues { Value: 1.5 })");
  EXPECT_EQ(request.token(), "1234567890") << "put back";
  // This form does write the token, so it does not suit a line that must keep the token out.
  EXPECT_EQ(TextForm(request), R"(SessionId: "s" MetricValues { Value: 1.5 } Token: "1234567890")");
}

}  // namespace
}  // namespace agent::grpc
