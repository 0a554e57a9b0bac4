// The listener under clients that send too much, too slowly or too many
// connections, served in-process with small limits.
#include "http/listener.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/push.h"
#include "http/reply.h"
#include "support/lines.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/served_listener.h"
#include "talvern/log/log.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using testing_::RawConnection;

// Long enough that an answer that waits for a time-out is never taken for an
// answer given at once.
constexpr auto kPatience = 5s;

ListenerLimits SmallLimits() {
  ListenerLimits limits;
  limits.maxBodyBytes = 1000;
  limits.bodyBudget = 2;
  limits.connectionsPerAddress = 4;
  limits.connections = 6;
  limits.requestTimeout = 60s;
  limits.idleTimeout = 60s;
  return limits;
}

class ListenerTest : public ::testing::Test {
 protected:
  explicit ListenerTest(ListenerLimits limits = SmallLimits()) : listener_(limits) {
    // "/echo" answers the size of the body it got.
    listener_.Post("/echo", [this](const Request& req, Response& res) {
      ++handled_;
      ReplyText(res, std::to_string(req.body.size()));
    });
    listener_.Post(
        "/coded", [this](const Request&, Response&) { ++handled_; }, RefuseWithRetCode);
    listener_.Get("/ok", [](const Request&, Response& res) { ReplyText(res, "ok"); });
    // "/refuse" refuses every request, and logs it as the push routes do.
    listener_.Post("/refuse", [](const Request& req, Response& res) {
      if (auto leftOut = RefusalToLog(req)) log::ERROR("[test] refused", req.remote_addr + *leftOut);
      ReplyText(res, "refused", 400);
    });
  }

  RawConnection Connect(const std::string& from = "127.0.0.1") {
    RawConnection connection(from, "127.0.0.1", serving_.port());
    EXPECT_TRUE(connection.connected()) << from;
    return connection;
  }

  // The response to `request` sent on a new connection from `from`, once the
  // listener has seen the connection close (so that it holds no place that
  // the next exchange may need).
  std::string Exchange(const std::string& request, const std::string& from = "127.0.0.1") {
    const unsigned before = listener_.connectionsOpen();
    std::string response;
    {
      auto connection = Connect(from);
      EXPECT_TRUE(connection.Send(request));
      response = connection.ReadResponse(kPatience);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (listener_.connectionsOpen() > before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return response;
  }

  // The lines logged since the test began that contain `text`.
  std::vector<std::string> LinesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (auto& line : testing_::Lines(log_.Text())) {
      if (line.find(text) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }

  testing_::LogCapture log_;
  Listener listener_;
  testing_::ServedListener serving_{listener_};
  std::atomic<int> handled_{0};
};

std::string Chunked(std::vector<size_t> sizes) {
  std::string out;
  for (size_t size : sizes) out += fmt::format("{:x}\r\n{}\r\n", size, std::string(size, 'x'));
  return out + "0\r\n\r\n";
}

std::string Post(const std::string& path, const std::string& headers, const std::string& body = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\n{}\r\n{}", path, headers, body);
}

TEST_F(ListenerTest, BodiesOverTheLimitAreRefusedInTheRouteShapeAndNeverHandled) {
  const std::string tooLarge = R"({"message":"request body larger than 1000 bytes"})";
  struct Case {
    std::string request;
    std::string status;
    std::string body;
    int handled;
  };
  const Case cases[] = {
      // Refused on its Content-Length, before any of the body is read.
      {Post("/echo", "Content-Length: 1001\r\n"), "413", tooLarge, 0},
      {Post("/echo", "Content-Length: 99999999999\r\n"), "413", tooLarge, 0},
      {Post("/coded", "Content-Length: 1001\r\n"), "413",
       R"({"Message":"request body larger than 1000 bytes","RetCode":110102})", 0},
      // Refused while it is read.
      {Post("/echo", "Transfer-Encoding: chunked\r\n", Chunked({400, 400, 400})), "413", tooLarge, 0},
      {Post("/echo", "Content-Length: 1000\r\n", std::string(1000, 'x')), "200", "1000", 1},
      {Post("/echo", "Transfer-Encoding: chunked\r\n", Chunked({400, 400, 200})), "200", "1000", 1},
      // No length and not chunked: an empty body, answered at once.
      {Post("/echo", ""), "200", "0", 1},
      {Post("/nothing", ""), "404", R"({"message":"not found"})", 0},
  };
  for (const auto& c : cases) {
    const int before = handled_;
    const std::string response = Exchange(c.request);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 " + c.status)) << c.request.substr(0, 80) << "\n" << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + c.body)) << c.request.substr(0, 80) << "\n" << response;
    EXPECT_EQ(handled_ - before, c.handled) << c.request.substr(0, 80);
  }
  EXPECT_NE(Exchange(Post("/echo", "Content-Length: 1001\r\n")).find("Content-Type: application/json; charset=utf-8"),
            std::string::npos);

  // A body sent after its refused header is never taken for a next request.
  auto connection = Connect();
  ASSERT_TRUE(connection.Send(Post("/echo", "Content-Length: 1001\r\n", std::string(1001, 'x'))));
  bool closed = false;
  const std::string all = connection.Read(kPatience, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 413 ")) << all;
  EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
}

TEST_F(ListenerTest, BodiesInProgressShareABudget) {
  // Two bodies of 900 bytes held open take at least 1800 of the 2000 bytes.
  std::vector<RawConnection> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    held.push_back(Connect(from));
    ASSERT_TRUE(held.back().Send(Post("/echo", "Content-Length: 1000\r\n", std::string(900, 'x'))));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (listener_.bodyBytesHeld() < 1800 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(listener_.bodyBytesHeld(), 1800u) << "the two bodies were never read";
  const std::string refused = Exchange(Post("/echo", "Content-Length: 1000\r\n", std::string(900, 'x')), "127.0.0.4");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429")) << refused;
  EXPECT_TRUE(refused.ends_with(R"({"message":"too many request bodies in progress, try again later"})")) << refused;

  // A finished body gives its share back.
  ASSERT_TRUE(held[0].Send(std::string(100, 'x')));
  EXPECT_TRUE(held[0].ReadResponse(kPatience).ends_with("\r\n\r\n1000"));
  EXPECT_TRUE(Exchange(Post("/echo", "Content-Length: 10\r\n", "0123456789"), "127.0.0.4").ends_with("\r\n\r\n10"));
}

TEST_F(ListenerTest, ConnectionsOverTheBoundsAreAnswered429AndLoggedOncePerAddress) {
  const std::string halfHeader = "GET /ok HTTP/1.1\r\nHost: t\r\n";
  const std::string get = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<RawConnection> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(Connect("127.0.0.2"));
    ASSERT_TRUE(stalled.back().Send(halfHeader));
  }
  const std::string tooMany =
      R"(HTTP/1.1 429 Too Many Requests)"
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 69\r\nConnection: close\r\n\r\n"
      R"({"message":"too many connections from this address, try again later"})";
  // The address's fifth connection, twice.
  EXPECT_EQ(Exchange(get, "127.0.0.2"), tooMany);
  EXPECT_EQ(Exchange(get, "127.0.0.2"), tooMany);
  // Another address gets the two places left, then the listener is full.
  EXPECT_TRUE(Exchange(get, "127.0.0.3").ends_with("\r\n\r\nok"));
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(Connect("127.0.0.3"));
    ASSERT_TRUE(stalled.back().Send(halfHeader));
  }
  EXPECT_EQ(Exchange(get, "127.0.0.4"), tooMany);

  // Closed connections free their places.
  stalled.clear();
  std::string answer;
  for (int i = 0; i < 100 && !answer.ends_with("ok"); ++i) {
    answer = Exchange(get, "127.0.0.2");
    if (!answer.ends_with("ok")) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;

  const std::string logged = log_.Text();
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[http][listener] refused 429 from 127.0.0.2 "), 1u) << logged;
  EXPECT_EQ(count("[http][listener] refused 429 from 127.0.0.4 "), 1u) << logged;
}

class RefusalLogTest : public ListenerTest {
 protected:
  static ListenerLimits Limits() {
    auto limits = SmallLimits();
    // Long enough for the first refusals to fall within one period on a
    // loaded machine.
    limits.refusalLogPeriod = 3s;
    return limits;
  }
  RefusalLogTest() : ListenerTest(Limits()) {}
};

TEST_F(RefusalLogTest, HandlersAndListenerShareOneLinePerClientAndPeriod) {
  const std::string refuse = Post("/refuse", "Content-Length: 0\r\n");
  const std::string tooLarge = Post("/echo", "Content-Length: 1001\r\n");
  struct Case {
    std::string from;
    std::string request;
    std::string status;
  };
  // Every refusal is answered; within the period only the first one of each
  // client is logged, the listener's own refusals counted with the handlers'.
  const Case cases[] = {
      {"127.0.0.2", refuse, "400"},   {"127.0.0.2", refuse, "400"}, {"127.0.0.2", tooLarge, "413"},
      {"127.0.0.3", tooLarge, "413"}, {"127.0.0.3", refuse, "400"}, {"127.0.0.2", refuse, "400"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Exchange(c.request, c.from).starts_with("HTTP/1.1 " + c.status)) << c.from << " " << c.request;
  }
  EXPECT_EQ(LinesWith("[ERROR][test] refused 127.0.0.2").size(), 1u);
  EXPECT_TRUE(LinesWith("[ERROR][test] refused 127.0.0.3").empty());
  EXPECT_EQ(LinesWith("[http][listener] refused 413 from 127.0.0.3 ").size(), 1u);
  EXPECT_TRUE(LinesWith("[http][listener] refused 413 from 127.0.0.2 ").empty());

  // After the period the next line counts the refusals left out.
  std::this_thread::sleep_for(3100ms);
  Exchange(refuse, "127.0.0.2");
  Exchange(tooLarge, "127.0.0.3");
  const auto handlers = LinesWith("[ERROR][test] refused 127.0.0.2");
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_TRUE(handlers[1].ends_with(
      "[test] refused 127.0.0.2 (3 refusals of this client left out of the log since its last line)"))
      << handlers[1];
  const auto listener = LinesWith("[http][listener] refused 413 from 127.0.0.3 ");
  ASSERT_EQ(listener.size(), 2u);
  EXPECT_TRUE(listener[1].ends_with(" are not logged (1 left out since its last line)")) << listener[1];
}

class TimeoutTest : public ListenerTest {
 protected:
  static ListenerLimits Limits() {
    auto limits = SmallLimits();
    limits.requestTimeout = 1s;
    return limits;
  }
  TimeoutTest() : ListenerTest(Limits()) {}
};

// The answer to a stalled request: head and body, without the Content-Length.
std::string Answer(const std::string& response) {
  const size_t head = response.find("\r\n\r\n");
  if (head == std::string::npos) return response;
  return response.substr(0, response.find("\r\n")) + " " + response.substr(head + 4);
}

TEST_F(TimeoutTest, StalledRequestsAreAnswered408AndIdleConnectionsKeptForTheirOwnTime) {
  const std::string timedOut = R"(HTTP/1.1 408 Request Timeout {"message":"request timed out: nothing came for 1 s"})";
  struct Case {
    const char* what;
    std::string sent;
    std::string answer;
  };
  const std::string get = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";
  const Case stalls[] = {
      {"nothing", "", ""},
      {"half a request line", "GET /o", timedOut},
      {"half a header", "GET /ok HTTP/1.1\r\nHost: t\r\n", timedOut},
      {"half a body", Post("/echo", "Content-Length: 100\r\n", "12345"), timedOut},
      {"half a body of a route with its own reply shape", Post("/coded", "Content-Length: 100\r\n", "12345"),
       R"(HTTP/1.1 408 Request Timeout {"Message":"request timed out: nothing came for 1 s","RetCode":110102})"},
      {"half a chunked body", Post("/echo", "Transfer-Encoding: chunked\r\n", "10\r\n12345"), timedOut},
  };
  for (const auto& stall : stalls) {
    auto connection = Connect();
    ASSERT_TRUE(connection.Send(stall.sent));
    bool closed = false;
    const std::string got = connection.Read(30s, &closed);
    EXPECT_TRUE(closed) << stall.what;
    EXPECT_EQ(Answer(got), stall.answer) << stall.what;
  }
  EXPECT_EQ(handled_, 0);

  // Between two requests the idle time-out holds, not the request one.
  auto connection = Connect();
  ASSERT_TRUE(connection.Send(get));
  EXPECT_TRUE(connection.ReadResponse(kPatience).ends_with("\r\n\r\nok"));
  bool closed = false;
  connection.Read(3s, &closed);
  EXPECT_FALSE(closed);
  ASSERT_TRUE(connection.Send(get));
  EXPECT_TRUE(connection.ReadResponse(kPatience).ends_with("\r\n\r\nok"));
  // A new request on it, though, is held to the request time-out from its
  // first byte.
  ASSERT_TRUE(connection.Send("GET /ok HT"));
  EXPECT_EQ(Answer(connection.Read(30s, &closed)), timedOut);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace agent::http
