/*
 * Runs the HTTP client against servers on loopback to fix its proxy rule, its reply limits, its
 * certificate checks and the texts of its errors. CountingServer plays both target and proxy: a
 * request's route is read from which server's count went up. The proxy is chosen through
 * environment variables, which ScopedEnv sets before the requests and restores afterwards.
 */
#include "common/http_client.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/background_http.h"
#include "support/loopback_port.h"
#include "support/test_certs.h"

namespace agent::common::http {
namespace {

// Answers every request with 200 and counts them; as a proxy it answers for
// any host.
class CountingServer {
 public:
  explicit CountingServer(const std::string& host = "127.0.0.1") {
    // httplib calls this on a thread of its own, hence the atomic count. The two strings are
    // plain, so read them only after the request has returned.
    auto count = [this](const httplib::Request& request, httplib::Response& response) {
      ++requests_;
      lastBody_ = request.body;
      lastType_ = request.get_header_value("Content-Type");
      response.set_content("answer", "text/plain");
    };
    server_.Get(".*", count);
    server_.Post(".*", count);
    serving_.emplace(server_, host);
  }
  int port() const { return serving_->port(); }
  int Requests() const { return requests_; }
  std::string lastBody() const { return lastBody_; }
  std::string lastType() const { return lastType_; }

 private:
  httplib::Server server_;
  std::atomic<int> requests_{0};
  std::string lastBody_, lastType_;
  // Declared last so that it is destroyed first, while the server it was given still exists.
  std::optional<testing_::BackgroundHttp> serving_;
};

// Sets an environment variable for the scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable leaves old_ without a value, and the destructor then unsets it instead of
    // writing an empty one.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Not copied: the name must outlive the object, as the literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

bool HasIpv6Loopback() {
  httplib::Server probe;
  // Binding fails on a host without IPv6 loopback; the probe gives its port up on return.
  return probe.bind_to_any_port("::1") > 0;
}

TEST(HttpClientTest, LoopbackBypassesTheProxyEveryOtherHostUsesIt) {
  CountingServer proxy;
  CountingServer first("127.0.0.1");
  CountingServer second("127.0.0.2");  // the whole of 127.0.0.0/8 is loopback
  std::optional<CountingServer> v6;
  if (HasIpv6Loopback()) v6.emplace("::1");
  const ScopedEnv httpProxy("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
  const ScopedEnv noProxy("no_proxy", "example.invalid");  // the environment's list adds to loopback

  struct Case {
    std::string url;
    CountingServer* direct;  // the server that must answer; null: the proxy must
  };
  std::vector<Case> cases = {
      {fmt::format("http://127.0.0.1:{}/a", first.port()), &first},
      {fmt::format("http://localhost:{}/a", first.port()), &first},
      {fmt::format("http://127.0.0.2:{}/a", second.port()), &second},
      // A name that does not resolve: only the proxy can answer for it.
      {"http://plugins.invalid/agent/", nullptr},
  };
  if (v6) cases.push_back({fmt::format("http://[::1]:{}/a", v6->port()), &*v6});
  for (const Case& c : cases) {
    // Where no direct server is named, the proxy's own count must rise by one.
    CountingServer* answering = c.direct != nullptr ? c.direct : &proxy;
    // The servers are shared between the cases, so the counts are compared with those from just
    // before the request.
    const int proxied = proxy.Requests();
    const int before = answering->Requests();
    auto reply = Get(c.url, {.timeout = std::chrono::seconds(10)});
    ASSERT_TRUE(reply) << c.url << ": " << reply.error().text();
    EXPECT_EQ(reply->status, 200) << c.url;
    EXPECT_EQ(reply->body, "answer") << c.url;
    EXPECT_EQ(answering->Requests(), before + 1) << c.url;
    if (c.direct != nullptr) {
      EXPECT_EQ(proxy.Requests(), proxied) << c.url << " went through the proxy";
    }
  }

  // Posts follow the same rule and send the body as JSON.
  auto posted = PostJson(fmt::format("http://127.0.0.2:{}/api/update", second.port()), R"({"a":1})");
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(second.lastBody(), R"({"a":1})");
  EXPECT_EQ(second.lastType(), "application/json");
}

TEST(HttpClientTest, FailuresCarryLibcurlsTextDiscardedBodiesStayEmptyKeptOnesStayBounded) {
  CountingServer server;
  auto discarded = Get(fmt::format("http://127.0.0.1:{}/", server.port()), {.keepBody = false});
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->status, 200);
  EXPECT_EQ(discarded->body, "");

  // A body beyond its bound ends the request; one within it is kept whole.
  auto bounded = Get(fmt::format("http://127.0.0.1:{}/", server.port()), {.maxBodyBytes = 5});
  ASSERT_FALSE(bounded);
  // The body "answer" has 6 bytes: a bound of 5 fails the request and yields no partial reply, 6
  // lets it through.
  EXPECT_EQ(bounded.error().text(), "reply body longer than 5 bytes");
  auto fits = Get(fmt::format("http://127.0.0.1:{}/", server.port()), {.maxBodyBytes = 6});
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->body, "answer");

  testing_::LoopbackPort closed;
  auto refused = Get(fmt::format("http://{}/", closed.address()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Failed to connect"), std::string::npos) << refused.error().text();

  // httpOnly turns away the file scheme, which libcurl could otherwise use to read local files.
  auto other = Get("file:///etc/hostname", {.httpOnly = true});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("not supported"), std::string::npos) << other.error().text();
}

// The client loads libcurl on its first request; a library that is missing or
// is not libcurl gives an error that names it.
TEST(HttpClientTest, HttpsServersAreVerifiedAgainstTheGivenCaBundle) {
  const testing_::TestCa ca("https_ca");
  const testing_::TestCa stranger("stranger", "another CA");
  // The server's certificate comes from the first CA alone. The same certificate is accepted with
  // one bundle and refused with the other, so the refusal is a matter of trust and not of a
  // malformed certificate.
  const testing_::CertFiles served = ca.Issue("server");
  httplib::SSLServer server(served.cert.c_str(), served.key.c_str());
  server.Get(
      ".*", [](const httplib::Request&, httplib::Response& response) { response.set_content("script", "text/plain"); });
  testing_::BackgroundHttp serving(server);
  const std::string url = fmt::format("https://127.0.0.1:{}/a.sh", serving.port());

  auto verified = Get(url, {.caFile = ca.caFile()});
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->body, "script");
  for (const std::string& caFile : {stranger.caFile(), std::string()}) {  // another CA, the system's bundle
    auto refused = Get(url, {.caFile = caFile});
    ASSERT_FALSE(refused) << caFile;
    // Looking for this word tells a failed verification from other failures, such as a refused
    // connection.
    EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();
  }
}

TEST(HttpClientTest, LoadingLibcurlSaysWhyItFailed) {
  // A successful load must not hide the failures below: later calls with other names are judged
  // afresh.
  EXPECT_TRUE(LoadLibcurl("libcurl.so.4"));
  // Two ways to fail: the loader cannot find the file, or it loads a real library that lacks the
  // expected symbol. The error names the file that was asked for in both.
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"libcurl-absent.so.4",
       "cannot load the HTTP client library: libcurl-absent.so.4: cannot open shared object file: No such file or "
       "directory"},
      {"libz.so.1", "cannot load the HTTP client library: libz.so.1 has no curl_global_init"},
  };
  for (const auto& c : cases) {
    auto loaded = LoadLibcurl(c.file);
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error().text(), c.error);
  }
}

}  // namespace
}  // namespace agent::common::http
