// The channel over TLS against gRPC's own TLS server: a verified server is
// called, and every server that does not verify (or does not speak TLS as
// configured) fails the call with a clear error.
#include <poll.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/tls.h"
#include "config/config.h"
#include "grpc/channel.h"
#include "grpc/connection.h"
#include "grpc_test_support.h"
#include "support/test_certs.h"

namespace agent::grpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_::CertFiles;
using testing_::TestCa;

// The full method path in gRPC's form, a slash, the service with its package, a slash and the
// method.
constexpr std::string_view kUpdate = "/quorvex3.Transfer/Update";

// Reads a whole file into a string. A file that cannot be opened gives an empty string, not an
// error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// gRPC's TLS server credentials for `served`, asking every client for a
// certificate signed by `clientCa` when it is given.
std::shared_ptr<::grpc::ServerCredentials> ServedWith(const CertFiles& served, const std::string& clientCa = "") {
  ::grpc::SslServerCredentialsOptions options(clientCa.empty()
                                                  ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                                  : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // The server needs this CA to verify the certificates it now demands from clients.
  if (!clientCa.empty()) options.pem_root_certs = Slurp(clientCa);
  // The pair holds the private key first and the certificate second.
  options.pem_key_cert_pairs.push_back({Slurp(served.key), Slurp(served.cert)});
  return ::grpc::SslServerCredentials(options);
}

// A failed creation marks the test as failed but does not stop it. The null returned then makes a
// channel without TLS, so a call made with it says nothing about the settings.
std::shared_ptr<const common::tls::Client> ClientOf(const common::tls::Settings& settings) {
  auto client = common::tls::Client::Create(settings);
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return client ? *client : nullptr;
}

// Sends one point with a deadline 3 seconds from now. The deadline is a point in time, not a
// duration, so it is computed anew for each call.
Status CallOnce(Channel& channel) {
  quorvex3::TransferRequest request;
  request.add_metricvalues()->set_metric("m");
  quorvex3::TransferResponse response;
  return channel.Call(kUpdate, request, response, steady_clock::now() + milliseconds(3000));
}

class TlsChannelTest : public ::testing::Test {
 protected:
  // Issues one certificate for each role. The expired one was valid from 48 to 24 hours ago, so it
  // ended a day before the test. The named one is for "transfer.example" and does not match the
  // loopback address that the tests dial.
  TlsChannelTest()
      : ca_("certs"),
        otherCa_("other", "another CA"),
        server_(ca_.Issue("server")),
        expired_(ca_.Issue("expired", {.notBefore = std::chrono::hours(-48), .notAfter = std::chrono::hours(-24)})),
        named_(ca_.Issue("named", {.names = {"transfer.example"}})),
        client_(ca_.Issue("client", {.names = {"agent"}, .client = true})) {}

  // Members are initialized in the order of their declaration, so the CAs must stay above the
  // certificate files that they issue.
  TestCa ca_;
  TestCa otherCa_;
  CertFiles server_, expired_, named_, client_;
};

TEST_F(TlsChannelTest, CallsVerifiedServersAndResumesTheirSessions) {
  struct Case {
    const char* name;
    std::shared_ptr<::grpc::ServerCredentials> served;
    common::tls::Settings settings;
  };
  // The second row dials an IP address that its certificate does not name. It passes because the
  // configured server name is what gets verified.
  const Case cases[] = {
      {"server verified by the CA and its IP address", ServedWith(server_), {.caFile = ca_.caFile()}},
      {"configured server name", ServedWith(named_), {.caFile = ca_.caFile(), .serverName = "transfer.example"}},
      {"client certificate asked for and given",
       ServedWith(server_, ca_.caFile()),
       {.caFile = ca_.caFile(), .certFile = client_.cert, .keyFile = client_.key}},
  };
  for (const auto& c : cases) {
    // Credentials are fixed when a server is built, so each case starts its own and reads the port
    // back from its address.
    testing::FakeServer server(0, c.served);
    Channel channel("127.0.0.1", Port(server.address()), "", ClientOf(c.settings));
    const Status first = CallOnce(channel);
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.message;
    // The TLS client is new for each case, so at this point it has no session that it could
    // resume.
    EXPECT_FALSE(channel.SessionResumed()) << c.name;

    // A new connection of the same client resumes the session the server handed out.
    Channel again("127.0.0.1", Port(server.address()), "", channel.tls());
    // Both channels share one TLS client, taken from the first through tls(). The session is kept
    // there and not in the channel, so a client built anew from the same settings would start with
    // a full handshake.
    const Status second = CallOnce(again);
    ASSERT_TRUE(second.ok()) << c.name << ": " << second.message;
    EXPECT_TRUE(again.SessionResumed()) << c.name;
    EXPECT_EQ(server.updates().size(), 2u) << c.name;
  }
}

TEST_F(TlsChannelTest, ServersThatDoNotVerifyFailTheCallWithAClearError) {
  struct Case {
    const char* name;
    std::shared_ptr<::grpc::ServerCredentials> served;
    common::tls::Settings settings;  // caFile "" with plain text: the channel speaks no TLS
    bool tls;
    // Each row expects kUnavailable, so the rows are told apart by their error text.
    StatusCode code;
    const char* error;
  };
  // Errors are matched as parts of the message. The first row stops after the colon and leaves the
  // exact reason open. The two name rows are mirror images: a certificate for the name while the
  // address is verified, and a certificate for the address while the name is verified.
  const Case cases[] = {
      {"another CA",
       ServedWith(server_),
       {.caFile = otherCa_.caFile()},
       true,
       StatusCode::kUnavailable,
       "certificate verify failed: "},
      {"expired",
       ServedWith(expired_),
       {.caFile = ca_.caFile()},
       true,
       StatusCode::kUnavailable,
       "certificate verify failed: certificate has expired"},
      {"name not the address dialled",
       ServedWith(named_),
       {.caFile = ca_.caFile()},
       true,
       StatusCode::kUnavailable,
       "certificate verify failed: IP address mismatch"},
      {"name not the configured one",
       ServedWith(server_),
       {.caFile = ca_.caFile(), .serverName = "transfer.example"},
       true,
       StatusCode::kUnavailable,
       "certificate verify failed: hostname mismatch"},
      {"plain-text server",
       ::grpc::InsecureServerCredentials(),
       {.caFile = ca_.caFile()},
       true,
       StatusCode::kUnavailable,
       "(is the server speaking plain text?)"},
      {"client certificate required, none given",
       ServedWith(server_, ca_.caFile()),
       {.caFile = ca_.caFile()},
       true,
       StatusCode::kUnavailable,
       "the server asked for a client certificate and tls.cert_file names none"},
      {"TLS server, TLS off", ServedWith(server_), {}, false, StatusCode::kUnavailable, "does it expect TLS?"},
  };
  for (const auto& c : cases) {
    testing::FakeServer server(0, c.served);
    // A null client turns TLS off for the last row, so the settings of that row are not used.
    Channel channel("127.0.0.1", Port(server.address()), "", c.tls ? ClientOf(c.settings) : nullptr);
    const Status status = CallOnce(channel);
    EXPECT_EQ(status.code, c.code) << c.name << ": " << status.message;
    EXPECT_NE(status.message.find(c.error), std::string::npos) << c.name << ": " << status.message;
    EXPECT_EQ(channel.GetState(), ConnectivityState::kTransientFailure) << c.name;
    // A failed handshake must end the call before any request reaches the handler.
    EXPECT_TRUE(server.updates().empty()) << c.name;
  }
}

// A peer that takes the connection and never answers the handshake holds the
// call no longer than its deadline.
TEST_F(TlsChannelTest, StalledHandshakeEndsAtTheDeadline) {
  const testing::LoopbackListener listener = testing::ListenOnLoopback();
  ASSERT_GE(listener.fd, 0);
  // The peer accepts, so the connection succeeds and the client then waits in the handshake for
  // bytes that do not come.
  std::thread peer([fd = listener.fd] {
    const int accepted = ::accept(fd, nullptr, nullptr);
    // POLLRDHUP reports that the other side has closed its end, so the thread can finish as soon
    // as the client gives up.
    pollfd waiting{accepted, POLLRDHUP, 0};
    ::poll(&waiting, 1, 10'000);  // until the client gives up
    ::close(accepted);
  });
  Channel channel("127.0.0.1", std::to_string(listener.port), "", ClientOf({.caFile = ca_.caFile()}));
  quorvex3::TransferRequest request;
  quorvex3::TransferResponse response;
  const auto started = steady_clock::now();
  // The deadline is counted from the same instant that the elapsed time is measured from.
  const Status status = channel.Call(kUpdate, request, response, started + milliseconds(300));
  EXPECT_EQ(status.code, StatusCode::kDeadlineExceeded) << status.message;
  EXPECT_NE(status.message.find("TLS handshake"), std::string::npos) << status.message;
  // The limit lies well below the peer's wait of 10 seconds, so passing shows that the deadline
  // ended the call and not the peer closing its socket.
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
  // The listener may be closed only after the thread that accepts on it has ended.
  peer.join();
  ::close(listener.fd);
}

// The pools follow the configuration: a connection made before the TLS
// settings changed is not lent again.
TEST_F(TlsChannelTest, PooledConnectionsFollowTheTlsSettings) {
  testing::FakeServer server(0, ServedWith(server_));
  config::GlobalConfig record;
  record.tls.enabled = true;
  record.tls.ca_file = ca_.caFile();
  config::SetConfig(record);
  GrpcCache pool;
  // The first round has to dial and the second must get that same connection back, so the expected
  // flag goes from true to false.
  for (bool created : {true, false}) {
    auto borrowed = pool.GetOneConn(server.address());
    ASSERT_TRUE(borrowed) << borrowed.error().text();
    EXPECT_EQ(borrowed->isNewCreated, created);
    const Status status = CallOnce(*borrowed->conn.C);
    EXPECT_TRUE(status.ok()) << status.message;
    // Gives the connection back to the pool. Without this the second round would find nothing to
    // reuse.
    borrowed->conn.Close();
  }

  record.tls.ca_file = otherCa_.caFile();
  config::SetConfig(record);
  auto borrowed = pool.GetOneConn(server.address());
  ASSERT_TRUE(borrowed) << borrowed.error().text();
  // One connection to this address is pooled, but it was verified with the earlier CA, so a new
  // one must be made. Borrowing still succeeds; the failed verification shows up only in the call.
  EXPECT_TRUE(borrowed->isNewCreated);
  const Status status = CallOnce(*borrowed->conn.C);
  EXPECT_NE(status.message.find("certificate verify failed"), std::string::npos) << status.message;
  borrowed->conn.Close();
  // The configuration is shared by the whole process, so the defaults are put back for the tests
  // that follow.
  config::SetConfig({});
}

TEST_F(TlsChannelTest, SettingsThatCannotBeUsedNameTheirFile) {
  // Supplies a key that is well formed but belongs to another certificate, for the mismatch row.
  const CertFiles other = otherCa_.Issue("other");
  struct Case {
    common::tls::Settings settings;
    std::string error;
  };
  // The rows go from a file that is missing, to one with the wrong kind of content, to a
  // certificate without its key, and last to two readable files that do not belong together.
  const Case cases[] = {
      {{.caFile = "missing.pem"}, "tls.ca_file missing.pem: No such file or directory"},
      {{.caFile = client_.key}, "tls.ca_file " + client_.key + ": "},
      {{.certFile = client_.cert}, "tls.cert_file and tls.key_file go together"},
      {{.certFile = client_.cert, .keyFile = "missing.key"}, "tls.key_file missing.key: No such file or directory"},
      {{.certFile = client_.cert, .keyFile = other.key},
       "tls.key_file " + other.key + " does not match tls.cert_file " + client_.cert},
  };
  for (const auto& c : cases) {
    auto client = common::tls::Client::Create(c.settings);
    ASSERT_FALSE(client.has_value()) << c.error;
    // Only the start is compared, because the row with a key in place of a CA leaves the reason
    // after the colon open.
    EXPECT_TRUE(client.error().text().starts_with(c.error)) << client.error().text();
  }
}

}  // namespace
}  // namespace agent::grpc
