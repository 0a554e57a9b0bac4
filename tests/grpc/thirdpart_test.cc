/*
 * Checks what an upload of another program's points gives back, on the main path and on the gray
 * path: a result map, a status, counters and log lines. Two tables of cases share one fixture,
 * which sets the destination and the server's answer, builds the request, and compares the reply
 * and the number of requests that arrived. The server's handler reads its answer from shared
 * atomics, so a case must be prepared before its upload. The last test follows a single request
 * through both paths to see which fields are filled in and which are kept.
 */
#include "grpc/thirdpart.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "define/counters.h"
#include "grpc/transfer.h"
#include "grpc_test_support.h"

namespace agent::grpc {
namespace {

using ::testing::SizeIs;

// How the server and the destination behave in one case.
struct Behaviour {
  // The defaults describe an upload that succeeds with 10 points, so a case names only the members
  // in which it differs.
  int values = 10;
  std::string token = "7777777777";
  // Leaves the looked-up name without any address.
  bool noAddress = false;
  std::string fixedAddress{};  // instead of the server (main path only)
  bool callFails = false;
  // How many points the server reports as rejected. It does not change what is sent.
  int64_t invalid = 0;
};

struct Case {
  std::string name;
  Behaviour setup;
  std::string result;  // the result map as JSON
  std::string error;   // "" for none
  // Whether the request must reach the server. This is true for a failing call too, since the
  // server receives the request before it answers with an error.
  bool sent;
};

class ThirdPartTest : public testing::ClientTest {
 protected:
  // Builds a request without IP or session id, which the upload has to fill in. With values = 0 it
  // holds no points at all, and Request({}) gives 10 points with the default token.
  quorvex3::TransferRequest Request(const Behaviour& setup) {
    quorvex3::TransferRequest request;
    request.set_token(setup.token);
    for (int i = 0; i < setup.values; ++i) request.add_metricvalues()->set_metric("app.requests");
    return request;
  }

  // Prepares the destination of the main (or gray) path and the server's answer.
  void Prepare(const Behaviour& setup, bool gray) {
    auto addresses = setup.noAddress ? std::vector<std::string>{} : std::vector<std::string>{server_.address()};
    testing::SetNames(gray ? "transfergray" : "transferns", addresses);
    // Set for each case, also when empty, so that a fixed address from one case does not carry
    // over to the next. On the main path a fixed address wins over the name, which is how
    // "no-port" is reached although the server is registered.
    Configure([&](config::GlobalConfig& c) { c.transfer.addr = setup.fixedAddress; });
    fails_ = setup.callFails;
    invalid_ = setup.invalid;
  }

  // Compares one reply with its case. The server's list of requests grows through the whole test,
  // so the caller passes its size from before the upload and only the growth of 0 or 1 is checked.
  void Check(const Case& c, const UploadReply& reply, size_t sentBefore) {
    // The comparison is on the serialized text, so a key that is missing or one too many fails the
    // case, not just a wrong value.
    EXPECT_EQ(reply.result.dump(), c.result) << c.name;
    EXPECT_EQ(reply.status ? "" : reply.status.error().text(), c.error) << c.name;
    // A failed call keeps its status code (INTERNAL); the other errors are not a call's status.
    EXPECT_EQ(reply.status ? 0 : reply.status.error().code(), c.setup.callFails ? 13 : 0) << c.name;
    EXPECT_EQ(server_.updates().size(), sentBefore + (c.sent ? 1 : 0)) << c.name;
  }

  void SetUp() override {
    ClientTest::SetUp();
    // Reports as many points as arrived and the rejected count of the current case. A failing case
    // returns before the response is filled, so the caller gets only the status.
    server_.onUpdate = [this](const quorvex3::TransferRequest& request, quorvex3::TransferResponse* response) {
      if (fails_) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "boom");
      response->set_total(request.metricvalues_size());
      response->set_invalid(invalid_);
      response->set_latency(3);
      return ::grpc::Status::OK;
    };
  }

  testing::FakeServer server_;
  // Both values are atomic because the test's thread writes them and the handler reads them on a
  // thread of the server.
  std::atomic<bool> fails_ = false;
  std::atomic<int64_t> invalid_ = 0;
};

TEST_F(ThirdPartTest, UploadResultMapsAndReturnCodes) {
  // This text is expected in three places: the map's message, the status and the log.
  const std::string dialError = "dial no-port: the address is not host:port";
  // The map and the status do not fail together. With 4 of 10 points rejected, 10 - 4 = 6 are
  // valid, a message is added and the status is still good; only with all 10 rejected do a return
  // code and an error appear. An empty request gets a message and a return code, yet no error.
  const Case cases[] = {
      {"success", {}, R"({"SessionId":"","Total":10,"Valid":10})", "", true},
      {"partly rejected",
       {.invalid = 4},
       R"({"Invalid":4,"Message":"points total:10,invalid num:4","SessionId":"","Total":10,"Valid":6})",
       "",
       true},
      {"all rejected",
       {.invalid = 10},
       R"({"Invalid":10,"Message":"points total:10,invalid num:10","RetCode":110109,"SessionId":"","Total":10,"Valid":0})",
       "points total:10,invalid num:10",
       true},
      {"empty",
       {.values = 0},
       R"({"Message":"empty point","RetCode":110104,"SessionId":"","Total":0,"Valid":0})",
       "",
       false},
      {"no address",
       {.noAddress = true},
       R"({"Message":"get transfer addr from zk failed","RetCode":110105,"SessionId":"","Total":10,"Valid":0})",
       "get transfer addr from zk failed",
       false},
      {"dial fails",
       {.fixedAddress = "no-port"},
       R"({"Message":")" + dialError + R"(","RetCode":110106,"SessionId":"","Total":10,"Valid":0})",
       dialError,
       false},
      {"empty token",
       {.token = ""},
       R"({"Message":"Third part request token is empty","RetCode":110107,"SessionId":"","Total":10,"Valid":0})",
       "Third part request token is empty",
       false},
      {"call fails",
       {.callFails = true},
       R"({"Message":"rpc error: code = Internal desc = boom","RetCode":110108,"SessionId":"","Total":10,"Valid":0})",
       "rpc error: code = Internal desc = boom",
       true},
  };
  for (const auto& c : cases) {
    Prepare(c.setup, false);
    auto request = Request(c.setup);
    // Read again for each case, because earlier cases have already added to the list.
    const size_t before = server_.updates().size();
    // The second argument is the retry number. 0 is the first attempt, for which the request is
    // logged, as the counts below need.
    Check(c, ThirdPartUpload(request, 0), before);
  }
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][ThirdPartUpdate] get transfer addr from zk failed:"), SizeIs(1));
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][ThirdPartUpdate] connection to transfer no-port failed: " + dialError),
              SizeIs(1));
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][ThirdPartUpdate] Third part request token is empty"), SizeIs(1));
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][ThirdPartUpdate] sender to transfer: " + server_.address() +
                           " failed: rpc error: code = Internal desc = boom"),
              SizeIs(1));
  // Four of the eight cases get as far as sending: success, partly rejected, all rejected and call
  // fails. The others stop earlier and must not log a request.
  EXPECT_THAT(LogLinesWith("] [INFO][grpc][ThirdPartUpdate] request to transfer: " + server_.address()), SizeIs(4));
  // The server's own message is empty here, so the "points total" text in the result map is made
  // by the client side.
  EXPECT_THAT(LogLinesWith("] [INFO][grpc][ThirdPartUpdate] response from transfer: " + server_.address() +
                           R"(,body: {"Total":10,"Invalid":4,"Latency":3,"Message":"",)"),
              SizeIs(1));
  // The token went out with the four requests that were logged, so this shows that it is kept out
  // of their bodies.
  ExpectNoLineContains("7777777777");
}

TEST_F(ThirdPartTest, GrayUploadResultMaps) {
  // The gray map has its own shape: the key is "SessionID", there is no return code, "Invalid" is
  // present even when 0, and "Valid" appears only if some points were accepted. Without an
  // address, the message in the map and the text of the status differ. There is no dial case,
  // since the fixed address applies to the main path only.
  const Case cases[] = {
      {"success", {}, R"({"Invalid":0,"SessionID":"","Total":10,"Valid":10})", "", true},
      {"partly rejected",
       {.invalid = 4},
       R"({"Invalid":4,"Message":"points total:10,invalid num:4","SessionID":"","Total":10,"Valid":6})",
       "",
       true},
      {"all rejected",
       {.invalid = 10},
       R"({"Invalid":10,"Message":"points total:10,invalid num:10","SessionID":"","Total":10})",
       "points total:10,invalid num:10",
       true},
      {"empty", {.values = 0}, R"({"Invalid":0,"SessionID":"","Total":0})", "", false},
      {"no address",
       {.noAddress = true},
       R"({"Invalid":0,"Message":"get transfer addr from zk failed","SessionID":"","Total":10})",
       "get UpdateGary addr from zk failed",
       false},
      {"empty token",
       {.token = ""},
       R"({"Invalid":0,"Message":"Third part request token is empty","SessionID":"","Total":10})",
       "Third part request token is empty",
       false},
      {"call fails",
       {.callFails = true},
       R"({"Invalid":0,"Message":"rpc error: code = Internal desc = boom","SessionID":"","Total":10})",
       "rpc error: code = Internal desc = boom",
       true},
  };
  for (const auto& c : cases) {
    Prepare(c.setup, true);
    auto request = Request(c.setup);
    const size_t before = server_.updates().size();
    Check(c, ThirdPartGaryUpload(request, 0), before);
  }
  EXPECT_THAT(LogLinesWith("] [ERROR][grpc][ThirdPartGaryUpload] get transfer addr from zk failed"), SizeIs(1));
  // The same four kinds of case reach the server here, out of seven.
  EXPECT_THAT(LogLinesWith("] [INFO][grpc][ThirdPartGaryUpload] request to transfer: " + server_.address()), SizeIs(4));
  ExpectNoLineContains("7777777777");
}

// The upload writes to the caller's request, and the gray upload that follows relies on it. The
// steps must therefore stay in this order, with the same request object passed to both.
TEST_F(ThirdPartTest, RequestIsCompletedInPlaceAndCounted) {
  Prepare({.invalid = 2}, false);
  const int64_t sent = define::ThirdPartSuccessNum;
  auto request = Request({});
  auto reply = ThirdPartUpload(request, 1);
  ASSERT_TRUE(reply.status);
  // The map shows an empty id although the request went out with a generated one, as the checks
  // below confirm.
  EXPECT_EQ(reply.result["SessionId"], "") << "as received";
  ASSERT_THAT(server_.updates(), SizeIs(1));
  const auto received = server_.updates()[0];
  EXPECT_EQ(received.ip(), "10.9.8.7");
  EXPECT_TRUE(testing::IsSessionId(received.sessionid())) << received.sessionid();
  EXPECT_EQ(received.token(), "7777777777") << "the pushing program's token";
  EXPECT_EQ(request.sessionid(), received.sessionid()) << "the caller sees the completed request";
  // All 10 points count as sent, also the 2 that the server rejected.
  EXPECT_EQ(define::ThirdPartSuccessNum - sent, 10);
  EXPECT_EQ(define::ThirdPartCurrentLatency, 3);
  EXPECT_EQ(define::ThirdPartInvalidPoints, 2);
  // This must stay ahead of the uploads below, which run as first attempts and do log their
  // requests.
  EXPECT_THAT(LogLinesWith("request to transfer"), SizeIs(0)) << "retry 1 logs no body";

  // The gray copy keeps the session id and IP that the main copy set.
  testing::SetNames("transfergray", {server_.address()});
  const int64_t graySent = define::ThirdPartGraySuccessNum;
  auto gray = ThirdPartGaryUpload(request, 0);
  ASSERT_TRUE(gray.status);
  // The handler puts no session id into its answer, so this one comes from the request.
  EXPECT_EQ(gray.result["SessionID"], request.sessionid());
  EXPECT_EQ(server_.updates().back().sessionid(), request.sessionid());
  // The gray path has counters of its own, and they too count rejected points as sent.
  EXPECT_EQ(define::ThirdPartGraySuccessNum - graySent, 10);
  EXPECT_EQ(define::ThirdPartGrayInvalidPoints, 2);
  EXPECT_EQ(define::ThirdPartGrayCurrentLatency, 3);

  // A request with its own IP and session id keeps them.
  quorvex3::TransferRequest own = Request({});
  own.set_ip("10.0.0.5");
  own.set_sessionid("mine");
  // The main name still points to the server from the Prepare call at the top, so nothing has to
  // be set again.
  ASSERT_TRUE(ThirdPartUpload(own, 0).status);
  EXPECT_EQ(server_.updates().back().ip(), "10.0.0.5");
  EXPECT_EQ(server_.updates().back().sessionid(), "mine");
}

}  // namespace
}  // namespace agent::grpc
