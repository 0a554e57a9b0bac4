/*
 * Drives Channel over real loopback sockets. A FakeServer answers where a proper gRPC server is
 * needed; a RawPeer runs a handler on a bare socket where the peer has to break the protocol or
 * act as a proxy. The tests make calls with a deadline, then compare the status, the response and
 * the state the channel is left in. The proxy selection test opens no connection and works on
 * environment variables alone.
 */
#include "grpc/channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "grpc/dialoptions.h"
#include "grpc_test_support.h"

namespace agent::grpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kUpdate = "/quorvex3.Transfer/Update";

// The deadline is a fixed point in time, so each call needs a fresh one; a stored one would
// already be partly used up.
steady_clock::time_point In(milliseconds time) { return steady_clock::now() + time; }

// Cuts after the last colon. Without a colon npos + 1 wraps to 0 and the whole text comes back.
std::string Port(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// The number of values serves as a mark: the fake server's default answer returns it as the total,
// which tells one request from another.
quorvex3::TransferRequest Request(int values) {
  quorvex3::TransferRequest request;
  request.set_ip("10.9.8.7");
  for (int i = 0; i < values; ++i) request.add_metricvalues()->set_metric("m" + std::to_string(i));
  return request;
}

// A TCP listener on 127.0.0.1 whose one connection `serve` handles in a thread.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int fd)> serve) {
    // Listening starts here and not in the thread, so a client may connect as soon as the
    // constructor returns; the kernel queues it until accept().
    const testing::LoopbackListener listener = testing::ListenOnLoopback();
    EXPECT_GE(listener.fd, 0);
    listener_ = listener.fd;
    port_ = std::to_string(listener.port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd waiting{listener_, POLLIN, 0};
      // The wait is bounded, so a test whose client never connects cannot hang in the destructor's
      // join.
      if (::poll(&waiting, 1, 10'000) != 1) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      // The connection is closed once the handler returns, so a handler hangs up simply by ending.
      serve(fd);
      ::close(fd);
    });
  }
  ~RawPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the close, because the thread still uses the listener and a closed descriptor
    // number could be given to another socket. The join also waits for the handler, which must
    // therefore end when its client goes away.
    thread_.join();
    ::close(listener_);
  }
  const std::string& port() const { return port_; }

  // Reads until `marker` came (or the peer closed); returns what was read.
  static std::string ReadUntil(int fd, std::string_view marker) {
    std::string received;
    char buffer[4096];
    ssize_t n = 0;
    // Searches everything received so far, so a marker split over two reads is found. The result
    // may run past the marker.
    while (received.find(marker) == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
    return received;
  }

 private:
  int listener_ = -1;
  std::string port_;
  std::thread thread_;
};

// The socket of this process connected to 127.0.0.1:`port` (-1 if none).
int ClientSocketTo(const std::string& port) {
  // Every entry name here is a descriptor number. getpeername() fails for files and unconnected
  // sockets, which are passed over. A RawPeer's accepted socket is in this process too, but its
  // peer has the client's port, so it does not match.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && std::to_string(ntohs(peer.sin_port)) == port) {
      return fd;
    }
  }
  return -1;
}

// A peer that vanishes without closing is found within two minutes, idle
// (keep-alive probes) or with data in flight (user time-out), not in the
// kernel's quarter of an hour.
void ExpectDeadPeersFound(const std::string& port) {
  // Needs an open connection, so call this while the channel lives and after a successful call.
  const int fd = ClientSocketTo(port);
  ASSERT_GE(fd, 0) << "no connection to port " << port;
  auto option = [fd](int level, int name) {
    // Starts at -1 so that an option that cannot be read also fails the checks for positive
    // values.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0) << name;
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(idle, 0);
  EXPECT_GT(interval, 0);
  EXPECT_GT(probes, 0);
  // The longest wait for an idle connection is the idle time plus all probes, in seconds: 60 idle
  // and 6 probes 10 apart give exactly 120, which still passes.
  EXPECT_LE(idle + interval * probes, 120);
  // This option counts in milliseconds, unlike the keep-alive ones.
  const int userTimeoutMs = option(IPPROTO_TCP, TCP_USER_TIMEOUT);
  EXPECT_GT(userTimeoutMs, 0);
  EXPECT_LE(userTimeoutMs, 120'000);
}

TEST(ChannelTest, CallsGrpcServersAndConnectsOnlyWhenCalled) {
  testing::FakeServer server;
  Channel channel("127.0.0.1", Port(server.address()), "");
  EXPECT_EQ(channel.GetState(), ConnectivityState::kIdle) << "created without connecting";

  for (int values : {3, 40'000}) {  // the larger request outgrows the server's flow-control window
    quorvex3::TransferResponse response;
    const Status status = channel.Call(kUpdate, Request(values), response, In(milliseconds(5000)));
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(response.total(), values);
    EXPECT_EQ(channel.GetState(), ConnectivityState::kReady);
  }
  ASSERT_EQ(server.updates().size(), 2u);
  EXPECT_EQ(server.updates()[1].metricvalues_size(), 40'000);
  ExpectDeadPeersFound(Port(server.address()));

  // The server's status and its message, which travels percent-encoded.
  server.onUpdate = [](const quorvex3::TransferRequest&, quorvex3::TransferResponse*) {
    // Both the percent sign and the non-ASCII bytes need escaping on the wire, so an equal message
    // shows that they were decoded exactly once.
    return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down 100% \xe2\x9c\x93");
  };
  quorvex3::TransferResponse response;
  Status failed = channel.Call(kUpdate, Request(1), response, In(milliseconds(5000)));
  EXPECT_EQ(failed.code, StatusCode::kUnavailable);
  EXPECT_EQ(failed.message, "down 100% \xe2\x9c\x93");

  // A response beyond the bound is refused, and the connection serves on.
  server.onUpdate = [](const quorvex3::TransferRequest&, quorvex3::TransferResponse* big) {
    // The string alone is one byte over the bound, before protobuf adds its field header.
    big->set_message(std::string(kMaxResponseBytes + 1, 'x'));
    return ::grpc::Status::OK;
  };
  failed = channel.Call(kUpdate, Request(1), response, In(milliseconds(5000)));
  EXPECT_EQ(failed.code, StatusCode::kResourceExhausted) << failed.message;
  EXPECT_EQ(channel.GetState(), ConnectivityState::kReady) << "answered: the connection is kept";
  server.onUpdate = [](const quorvex3::TransferRequest&, quorvex3::TransferResponse* small) {
    small->set_total(7);
    return ::grpc::Status::OK;
  };
  ASSERT_TRUE(channel.Call(kUpdate, Request(1), response, In(milliseconds(5000))).ok());
  EXPECT_EQ(response.total(), 7);
}

TEST(ChannelTest, ReconnectsAfterTheServerClosedTheIdleConnection) {
  testing::FakeServer server(/*maxIdleMs=*/100);
  Channel channel("127.0.0.1", Port(server.address()), "");
  quorvex3::TransferResponse response;
  ASSERT_TRUE(channel.Call(kUpdate, Request(1), response, In(milliseconds(5000))).ok());
  // Six times the idle limit, so the connection is gone before the next call starts.
  std::this_thread::sleep_for(milliseconds(600));  // the server says goodbye and closes
  // The caller sees no error from the lost connection; the call itself connects again.
  const Status again = channel.Call(kUpdate, Request(2), response, In(milliseconds(5000)));
  ASSERT_TRUE(again.ok()) << again.message;
  EXPECT_EQ(response.total(), 2);
  // Each request reached the server once; a repeated delivery would make this three.
  EXPECT_EQ(server.updates().size(), 2u);
}

// A call that ends without an answer closes its connection: the next call
// connects anew rather than asking a peer that may be gone.
TEST(ChannelTest, PeersThatBreakTheCallEndItWithAStatus) {
  struct Case {
    const char* name;
    std::function<void(int fd)> serve;
    StatusCode code;
    ConnectivityState after;
  };
  const Case cases[] = {
      {"closes without answering", [](int fd) { RawPeer::ReadUntil(fd, "SM\r\n\r\n"); }, StatusCode::kUnavailable,
       ConnectivityState::kTransientFailure},
      {"answers in HTTP/1.1",
       [](int fd) {
         // These are the last bytes of the HTTP/2 client preface, so the reply goes out after the
         // client has begun to talk.
         RawPeer::ReadUntil(fd, "SM\r\n\r\n");
         const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
         (void)!::write(fd, reply.data(), reply.size());
         // This marker does not come, so the read lasts until the client closes. The call thus
         // ends through the client's verdict on the reply and not through a hang-up.
         RawPeer::ReadUntil(fd, "never");
       },
       StatusCode::kUnavailable, ConnectivityState::kTransientFailure},
      {"never answers",
       [](int fd) {
         // Waits for the client's hang-up alone. POLLIN is left out because the unread request
         // would wake the poll at once.
         pollfd waiting{fd, POLLRDHUP, 0};
         ::poll(&waiting, 1, 10'000);  // until the client gives up
       },
       StatusCode::kDeadlineExceeded, ConnectivityState::kTransientFailure},
  };
  for (const auto& c : cases) {
    // Declared before the channel and so destroyed after it: the channel's end closes the socket,
    // which releases a handler still waiting on it before the peer joins its thread.
    RawPeer peer(c.serve);
    Channel channel("127.0.0.1", peer.port(), "");
    quorvex3::TransferResponse response;
    // The silent peer uses up the whole 300 ms. The other two must be noticed sooner, or they
    // would report an exceeded deadline instead of kUnavailable.
    const Status status = channel.Call(kUpdate, Request(1), response, In(milliseconds(300)));
    EXPECT_EQ(status.code, c.code) << c.name << ": " << status.message;
    EXPECT_EQ(channel.GetState(), c.after) << c.name;
  }

  // Nothing listens: the attempt fails and the channel says so.
  Channel refused("127.0.0.1", Port(testing::ClosedAddress()), "");
  quorvex3::TransferResponse response;
  const Status status = refused.Call(kUpdate, Request(1), response, In(milliseconds(1000)));
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_NE(status.message.find("Connection refused"), std::string::npos) << status.message;
  EXPECT_EQ(refused.GetState(), ConnectivityState::kTransientFailure);
}

TEST(ChannelTest, TunnelsThroughAnHttpProxy) {
  testing::FakeServer server;
  // Written by the proxy's thread. It outlives the block below and is read after it, when the
  // proxy's destructor has joined that thread.
  std::string asked;
  {
    // A proxy that answers CONNECT and relays to the server, whatever the target.
    RawPeer proxy([&](int client) {
      // Whatever follows the blank line in the same read is not relayed. This relies on the client
      // sending nothing more until it has the proxy's answer.
      asked = RawPeer::ReadUntil(client, "\r\n\r\n");
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(std::stoi(Port(server.address()))));
      ASSERT_EQ(::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(client, established.data(), established.size());
      pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      char buffer[16384];
      // One thread relays both ways: it reads from whichever end is ready and writes to the other,
      // ends[1 - i]. End of stream, an error, a short write or ten seconds of silence stops it.
      for (bool open = true; open && ::poll(ends, 2, 10'000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (ends[i].revents == 0) continue;
          const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
          open = n > 0 && ::write(ends[1 - i].fd, buffer, static_cast<size_t>(n)) == n;
        }
      }
      ::close(upstream);
    });
    // The target lies in a range reserved for documentation, so the call can succeed only through
    // the proxy. The part before the @ is sent as credentials.
    Channel channel("192.0.2.1", "4567", "agent:secret@127.0.0.1:" + proxy.port());
    quorvex3::TransferResponse response;
    const Status status = channel.Call(kUpdate, Request(2), response, In(milliseconds(5000)));
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(response.total(), 2);
    // Through a tunnel the client's TCP peer is the proxy, so its port is the one to look for.
    ExpectDeadPeersFound(proxy.port());
  }  // the channel closes the tunnel, and the proxy ends
  EXPECT_TRUE(asked.starts_with("CONNECT 192.0.2.1:4567 HTTP/1.1\r\n")) << asked;
  EXPECT_NE(asked.find("Proxy-Authorization: Basic YWdlbnQ6c2VjcmV0\r\n"), std::string::npos) << asked;
}

TEST(ChannelTest, EnvironmentProxyFollowsGrpcClients) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> environment;
    const char* host;
    std::string proxy;
  };
  // The rows show the order of preference: grpc_proxy before https_proxy before http_proxy. The
  // scheme and a final slash are dropped, credentials stay, and a socks5 proxy counts as none.
  // Exclusions match the end of the host name in any letter case, so "example.com" covers
  // "a.Example.COM" but not "example.org"; no_grpc_proxy replaces no_proxy.
  const Case cases[] = {
      {{{"http_proxy", "http://p1:3128"}}, "10.0.0.1", "p1:3128"},
      {{{"http_proxy", "http://p1:3128/"}, {"https_proxy", "http://p2:8080"}}, "10.0.0.1", "p2:8080"},
      {{{"https_proxy", "http://p2:8080"}, {"grpc_proxy", "http://u:pw@p3:1"}}, "10.0.0.1", "u:pw@p3:1"},
      {{{"http_proxy", "socks5://p1:1080"}}, "10.0.0.1", ""},
      {{{"http_proxy", "http://p1:3128"}, {"no_proxy", "example.com, .corp"}}, "a.Example.COM", ""},
      {{{"http_proxy", "http://p1:3128"}, {"no_proxy", "example.com, .corp"}}, "host.corp", ""},
      {{{"http_proxy", "http://p1:3128"}, {"no_proxy", "example.com"}}, "example.org", "p1:3128"},
      {{{"http_proxy", "http://p1:3128"}, {"no_proxy", "x"}, {"no_grpc_proxy", "*"}}, "10.0.0.1", ""},
      {{}, "10.0.0.1", ""},
  };
  const char* names[] = {"grpc_proxy", "https_proxy", "http_proxy", "no_grpc_proxy", "no_proxy"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // Copied, because the pointer from getenv() may not survive the changes below. An empty
    // optional keeps "not set" apart from "set to nothing".
    saved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const auto& c : cases) {
    // Clears all five names first, so neither the host's settings nor the previous row reach this
    // one.
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : c.environment) ::setenv(name, value, 1);
    // EXPECT and not ASSERT: a failed row must not skip the restoring of the environment below.
    EXPECT_EQ(EnvironmentProxy(c.host), c.proxy) << c.host;
  }
  for (size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace agent::grpc
