/*
 * Makes unary gRPC calls over one reusable HTTP/2 connection, in plain text or TLS, directly or
 * through an HTTP proxy. Call frames the message, connects if needed, submits the request and runs
 * exchange, which moves bytes between the socket and the nghttp2 session; the session's callbacks
 * fill the Stream, and Outcome turns that into a status and a response. The public methods hold
 * mu_ while they use the connection, so calls run one after another. The private helpers expect
 * the lock to be held, and a failed exchange always closes the connection.
 */
#include "grpc/channel.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "common/net.h"

namespace agent::grpc {

using Clock = std::chrono::steady_clock;

// The state of one call. It lives on the stack of Channel::Call, and events_.stream points to it
// only while exchange runs, so that no callback can reach it afterwards.
struct Channel::Stream {
  int32_t id = -1;
  std::string request;  // the length-prefixed message
  size_t sent = 0;
  int httpStatus = 0;
  bool hasGrpcStatus = false;
  std::string grpcStatus;
  std::string grpcMessage;
  size_t headerBytes = 0;
  std::string body;
  // Differs from `closed`: a server may end its side while the request is still being sent, and
  // the stream closes only when both sides have ended.
  bool remoteEnded = false;  // the server sent its last frame
  bool closed = false;
  uint32_t resetCode = 0;
  Status failure;  // set when the client gave up on the response
};

namespace {

// Flow-control windows offered to the server: a response rarely needs a
// window update.
constexpr int32_t kWindowBytes = 1 << 20;
// Announced to the server in the settings, where it is only advice, and therefore also enforced by
// OnHeader.
constexpr size_t kMaxHeaderBytes = size_t{64} * 1024;
// Checked before each read of up to 1024 bytes, so the reply can grow to 9216 bytes at most.
constexpr size_t kMaxProxyReplyBytes = size_t{8} * 1024;

// A server host that vanishes without closing its sockets would otherwise
// hold a connection for the kernel's quarter of an hour of retransmissions.
// Idle, the kernel probes after 30 s of silence, then every 10 s, and drops
// the connection after 3 unanswered probes: about a minute. With data in
// flight, 60 s without an acknowledgement ends it (TCP_USER_TIMEOUT, which
// also ends the probing once it has run that long): far above the round
// trips of a healthy path, and the same minute as the idle bound.
constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kUserTimeoutMs = 60'000;

Status DeadlineExceeded() { return {StatusCode::kDeadlineExceeded, "Deadline Exceeded"}; }

Status Unavailable(std::string message) { return {StatusCode::kUnavailable, std::move(message)}; }

std::string ErrorText(int error) { return std::generic_category().message(error); }

int RemainingMs(Clock::time_point deadline) {
  // Rounded up: with 0.3 ms left, rounding down would give 0 and report the deadline too early. A
  // passed deadline gives 0, since a negative time-out would make poll wait forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// 1 when `events` came, 0 at the deadline, -1 on a poll error (errno set).
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd waiting{fd, events, 0};
    // The time left is computed anew after each interruption, so signals cannot stretch the wait
    // beyond the deadline.
    const int n = ::poll(&waiting, 1, RemainingMs(deadline));
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// "host:port", with brackets around an IPv6 address.
std::string Authority(const std::string& host, const std::string& port) {
  return host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
}

// No Nagle delay (a call is a few small frames), and the keep-alive and
// user time-out above. Set on every connection the channel makes, the one to
// a proxy included: the tunnel runs on it.
void SetConnectionOptions(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// On success fd is open and belongs to the caller; on failure it is -1 and nothing is left to
// close.
struct Dialled {
  int fd = -1;
  Status status;
};

// A connected non-blocking TCP socket to the first address of `host` that
// takes the connection.
Dialled DialTcp(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return {-1,
            Unavailable(fmt::format("DNS resolution failed for {}: {}", Authority(host, port), ::gai_strerror(rc)))};
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  std::string lastError;
  // The addresses are tried in the resolver's order and share one deadline: a refused address
  // leads to the next, but one that uses up the time ends the dial.
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastError = ErrorText(errno);
      continue;
    }
    int error = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
    // A non-blocking connect usually goes on in the background. The socket becomes writable when
    // it is over, whether it worked or not, and SO_ERROR then holds the result, 0 for success.
    if (error == EINPROGRESS) {
      const int waited = WaitFor(fd, POLLOUT, deadline);
      if (waited == 0) {
        ::close(fd);
        return {-1, DeadlineExceeded()};
      }
      socklen_t length = sizeof error;
      if (waited < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error == 0) {
      SetConnectionOptions(fd);
      return {fd, {}};
    }
    lastError = fmt::format("{}: {}", Authority(host, port), ErrorText(error));
    ::close(fd);
  }
  return {-1, Unavailable("failed to connect to all addresses; last error: " + lastError)};
}

// Writes all of `bytes` to a non-blocking socket.
Status WriteAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
    // default end the process. send may take only a part, so the loop goes on with the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN) {
      if (const int waited = WaitFor(fd, POLLOUT, deadline); waited <= 0) {
        return waited == 0 ? DeadlineExceeded() : Unavailable(ErrorText(errno));
      }
    } else if (errno != EINTR) {
      return Unavailable(ErrorText(errno));
    }
  }
  return {};
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes make a 24-bit group that is read as four 6-bit digits: "a:b" gives "YTpi".
    // Missing bytes count as zero bits and their digits become '=', so "a" gives "YQ==".
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// Asks the HTTP proxy on `fd` for a tunnel to `authority`. Bytes that came
// after the proxy's reply belong to the server and are left in `early`.
Status OpenTunnel(int fd, const std::string& authority, std::string_view credentials, Clock::time_point deadline,
                  std::string& early) {
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
  if (!credentials.empty()) request += "Proxy-Authorization: Basic " + Base64(credentials) + "\r\n";
  request += "\r\n";
  if (auto written = WriteAll(fd, request, deadline); !written.ok()) return written;
  std::string reply;
  size_t end = std::string::npos;
  // The reply may come in pieces, so it is collected until the blank line that ends its header.
  while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
    if (reply.size() > kMaxProxyReplyBytes) return Unavailable("HTTP proxy reply too long");
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return Unavailable("HTTP proxy closed the connection");
    } else if (errno == EAGAIN) {
      if (const int waited = WaitFor(fd, POLLIN, deadline); waited <= 0) {
        return waited == 0 ? DeadlineExceeded() : Unavailable(ErrorText(errno));
      }
    } else if (errno != EINTR) {
      return Unavailable(ErrorText(errno));
    }
  }
  // "HTTP/1.1 200 Connection established"
  const std::string_view status = std::string_view(reply).substr(0, reply.find("\r\n"));
  // Accepts any 2xx: in "HTTP/1.1 200" the space is at index 8, the first digit at 9, and the text
  // is 12 characters long, which the size check ensures before the indexing.
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ' || status[9] != '2') {
    return Unavailable(fmt::format("HTTP proxy refused the tunnel: {}", status));
  }
  // The four skipped characters are the blank line. What follows may be the server's first HTTP/2
  // frames, and losing them would break the session.
  early = reply.substr(end + 4);
  return {};
}

// The call in flight when the session's event concerns it.
Channel::Stream* CurrentStream(void* events, int32_t streamId) {
  Channel::Stream* stream = static_cast<Channel::Events*>(events)->stream;
  // Null between calls and for the id of an earlier stream, so late frames of a call that was
  // given up cannot change the current one.
  return stream != nullptr && stream->id == streamId ? stream : nullptr;
}

// gRPC's reading of an HTTP status that came without a gRPC status.
Status FromHttpStatus(int httpStatus) {
  StatusCode code = StatusCode::kUnknown;
  switch (httpStatus) {
    case 400: code = StatusCode::kInternal; break;
    case 401: code = StatusCode::kUnauthenticated; break;
    case 403: code = StatusCode::kPermissionDenied; break;
    case 404: code = StatusCode::kUnimplemented; break;
    case 429:
    case 502:
    case 503:
    case 504: code = StatusCode::kUnavailable; break;
  }
  return {code, fmt::format("Received http2 header with status: {}", httpStatus)};
}

// gRPC's reading of a stream reset.
Status FromReset(uint32_t errorCode) {
  StatusCode code = StatusCode::kInternal;
  if (errorCode == NGHTTP2_REFUSED_STREAM) code = StatusCode::kUnavailable;
  if (errorCode == NGHTTP2_CANCEL) code = StatusCode::kCancelled;
  if (errorCode == NGHTTP2_ENHANCE_YOUR_CALM) code = StatusCode::kResourceExhausted;
  if (errorCode == NGHTTP2_INADEQUATE_SECURITY) code = StatusCode::kPermissionDenied;
  return {code, fmt::format("Stream closed with error code {} ({})", errorCode, nghttp2_http2_strerror(errorCode))};
}

// grpc-message is percent-encoded.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned value = 0;
    // Both characters after the sign must be hex digits: "not%20found" gives "not found", while
    // "%zz" or a "%" at the end is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The outcome of a finished stream.
Status Outcome(const Channel::Stream& stream, google::protobuf::MessageLite& response) {
  // The order decides which cause is reported. The client's own failure comes first, because the
  // reset it triggers would hide it; a grpc-status counts more than a reset or the HTTP status,
  // which are consulted only without one.
  if (!stream.failure.ok()) return stream.failure;
  if (!stream.hasGrpcStatus) {
    if (stream.resetCode != NGHTTP2_NO_ERROR) return FromReset(stream.resetCode);
    if (stream.httpStatus != 200) return FromHttpStatus(stream.httpStatus);
    return {StatusCode::kUnknown, "the server sent no grpc-status"};
  }
  int code = 0;
  const std::string& text = stream.grpcStatus;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // The whole text must be a number from 0 to 16: "5" is accepted, while "5x", "17" and an empty
  // text become kUnknown.
  if (ec != std::errc() || end != text.data() + text.size() || code < 0 || code > 16) {
    return {StatusCode::kUnknown, PercentDecoded(stream.grpcMessage)};
  }
  if (code != 0) return {static_cast<StatusCode>(code), PercentDecoded(stream.grpcMessage)};

  const std::string& body = stream.body;
  // A message starts with five bytes, a compression flag and a big-endian length. This check also
  // keeps body.size() - 5 below from wrapping around.
  if (body.size() < 5) return {StatusCode::kInternal, "No message returned for unary request"};
  if (body[0] != 0) return {StatusCode::kInternal, "the server compressed a message without being asked to"};
  // Bytes 0, 1, 0, 0 give 65536. Each goes through uint8_t first, since a signed char of 0x80 or
  // more would be extended with ones and spoil the upper bits.
  const uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(body[1])) << 24) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(body[2])) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(body[3])) << 8) |
                          static_cast<uint32_t>(static_cast<uint8_t>(body[4]));
  if (length > body.size() - 5) return {StatusCode::kInternal, "the response message was cut short"};
  if (!response.ParseFromArray(body.data() + 5, static_cast<int>(length))) {
    return {StatusCode::kInternal, "Failed to parse the response message"};
  }
  return {};
}

// The session's callbacks; each looks at the call in flight only.

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength, const uint8_t* value,
             size_t valueLength, uint8_t, void* events) {
  Channel::Stream* stream = CurrentStream(events, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // Headers and trailers of the call both arrive here and share one budget.
  stream->headerBytes += nameLength + valueLength;
  if (stream->headerBytes > kMaxHeaderBytes) {
    stream->failure = {StatusCode::kInternal, "the response headers are too long"};
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
  const std::string_view text(reinterpret_cast<const char*>(value), valueLength);
  // The gRPC fields normally come in the trailers, but an immediate error may carry them in the
  // first header block; both are handled alike, and a later value replaces an earlier one.
  if (key == ":status") {
    std::from_chars(text.data(), text.data() + text.size(), stream->httpStatus);
  } else if (key == "grpc-status") {
    stream->hasGrpcStatus = true;
    stream->grpcStatus = text;
  } else if (key == "grpc-message") {
    stream->grpcMessage = text;
  }
  return 0;
}

int OnData(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data, size_t length, void* events) {
  Channel::Stream* stream = CurrentStream(events, streamId);
  if (stream == nullptr || !stream->failure.ok()) return 0;
  // The 5 is the message prefix, so a message of exactly kMaxResponseBytes still passes.
  if (stream->body.size() + length > kMaxResponseBytes + 5) {
    stream->failure = {StatusCode::kResourceExhausted,
                       fmt::format("Received message larger than max ({} vs. {})", stream->body.size() + length - 5,
                                   kMaxResponseBytes)};
    stream->body.clear();
    // Only queues the reset. exchange sends queued frames before it asks whether the call is done,
    // so the reset is offered to the socket before the call returns.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* events) {
  if (Channel::Stream* stream = CurrentStream(events, streamId)) {
    stream->closed = true;
    stream->resetCode = errorCode;
  }
  return 0;
}

ssize_t ReadRequest(nghttp2_session*, int32_t streamId, uint8_t* buffer, size_t length, uint32_t* flags,
                    nghttp2_data_source*, void* events) {
  Channel::Stream* stream = CurrentStream(events, streamId);
  // This happens when the server ended an earlier call before the whole request was sent: the
  // session still asks for the rest, but that stream is no longer the current one.
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // a call given up: reset it
  // For a request of 20000 bytes and a buffer of 16384, the first call copies 16384 and the second
  // 3616; the second sets EOF, which ends the client's side of the stream.
  const size_t n = std::min(length, stream->request.size() - stream->sent);
  std::copy_n(stream->request.data() + stream->sent, n, buffer);
  stream->sent += n;
  if (stream->sent == stream->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// "5000m": what is left of the deadline, for the server.
std::string TimeoutHeader(Clock::time_point deadline) {
  // At least 1, so that a deadline that has just passed does not produce a zero or negative
  // time-out.
  const auto ms = std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
  // gRPC allows at most eight digits, so longer times change to seconds: 200000000 ms become
  // "200000S".
  return ms <= 99'999'999 ? fmt::format("{}m", ms) : fmt::format("{}S", std::min<int64_t>(ms / 1000, 99'999'999));
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  // The casts only satisfy the C interface. With NGHTTP2_NV_FLAG_NONE the library copies names and
  // values when the request is submitted, so the texts must live until then and no longer.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* events) {
  if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Channel::Events*>(events)->goAway = true;
  // Only the answer to the client's own PING counts; nghttp2 itself answers a PING from the
  // server.
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    static_cast<Channel::Events*>(events)->pingAnswered = true;
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    if (Channel::Stream* stream = CurrentStream(events, frame->hd.stream_id)) stream->remoteEnded = true;
  }
  return 0;
}

}  // namespace

// Opens no connection; that waits for Connect or the first Call. authority_ is built from the
// members host_ and port_, as the parameters are already moved from, so both must be declared
// before it. A null `tls` means plain text.
Channel::Channel(std::string host, std::string port, std::string proxy, std::shared_ptr<const common::tls::Client> tls)
    : host_(std::move(host)),
      port_(std::move(port)),
      authority_(Authority(host_, port_)),
      proxy_(std::move(proxy)),
      tls_(std::move(tls)) {}

// Takes no lock: no other thread may still be using the channel.
Channel::~Channel() { disconnect(ConnectivityState::kShutdown); }

ConnectivityState Channel::GetState() {
  // A running call holds the same lock, so this waits until the call has ended.
  std::lock_guard lock(mu_);
  return state_;
}

Status Channel::Connect(Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  return connectLocked(deadline);
}

bool Channel::SessionResumed() {
  std::lock_guard lock(mu_);
  return tlsStream_ != nullptr && tlsStream_->Resumed();
}

// Works on a connection in any stage, even a half-made one or none, and may be repeated, since
// each resource is released only if present and then cleared.
void Channel::disconnect(ConnectivityState next) {
  if (session_ != nullptr) nghttp2_session_del(session_);
  session_ = nullptr;
  tlsStream_.reset();  // its close_notify goes out before the socket closes
  readWantsWrite_ = writeWantsRead_ = false;
  heardFromServer_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Unsent bytes belong to the deleted session and must not reach the next connection.
  out_.clear();
  outSent_ = 0;
  events_.goAway = false;
  events_.pingAnswered = false;
  state_ = next;
}

Status Channel::connectLocked(Clock::time_point deadline) {
  // An existing session counts as connected without a look at the socket; Call and Ping therefore
  // run takeIdleInput first, which drops a connection the server has closed.
  if (session_ != nullptr) return {};
  state_ = ConnectivityState::kConnecting;
  auto failed = [&](Status status) {
    disconnect(ConnectivityState::kTransientFailure);
    return status;
  };

  // Through a proxy: "credentials@host:port".
  std::string_view proxy = proxy_;
  std::string_view credentials;
  // Searches from the end because a password may contain '@': "user:p@ss@proxy:3128" gives the
  // credentials "user:p@ss" and the address "proxy:3128".
  if (const size_t at = proxy.rfind('@'); at != std::string_view::npos) {
    credentials = proxy.substr(0, at);
    proxy.remove_prefix(at + 1);
  }
  // With a proxy only the proxy's name is resolved here; the server's name goes to the proxy
  // inside the CONNECT request.
  std::string dialHost = host_;
  std::string dialPort = port_;
  if (!proxy.empty()) {
    auto proxyParts = common::net::SplitHostPort(proxy, "80");
    if (!proxyParts) return failed(Unavailable(fmt::format("proxy {}: {}", proxy, proxyParts.error().text())));
    dialHost = std::move(proxyParts->host);
    dialPort = std::move(proxyParts->port);
  }
  Dialled dialled = DialTcp(dialHost, dialPort, deadline);
  if (!dialled.status.ok()) return failed(dialled.status);
  // Stored before the next steps, so that `failed` closes the socket if one of them goes wrong.
  fd_ = dialled.fd;
  std::string early;
  if (!proxy.empty()) {
    if (auto tunnel = OpenTunnel(fd_, authority_, credentials, deadline, early); !tunnel.ok()) return failed(tunnel);
  }
  if (tls_ != nullptr) {
    // A TLS server waits for the client's first message, so these bytes cannot be part of the
    // handshake, and the TLS stream, which is given only the socket, would never see them.
    if (!early.empty()) return failed(Unavailable("the HTTP proxy sent bytes before the TLS handshake"));
    tlsStream_ = std::make_unique<common::tls::Stream>(tls_, fd_, host_, authority_);
    // The socket is non-blocking, so the handshake advances in steps, and each unfinished step
    // says whether to wait for input or for room to write.
    for (common::tls::Step step; (step = tlsStream_->Handshake()) != common::tls::Step::kDone;) {
      if (step == common::tls::Step::kFailed) {
        return failed(Unavailable(fmt::format("TLS handshake with {} failed: {}", authority_, tlsStream_->error())));
      }
      const int waited = WaitFor(fd_, step == common::tls::Step::kWantRead ? POLLIN : POLLOUT, deadline);
      if (waited == 0) {
        return failed({StatusCode::kDeadlineExceeded,
                       fmt::format("Deadline Exceeded: the TLS handshake with {} did not finish", authority_)});
      }
      if (waited < 0) return failed(Unavailable(ErrorText(errno)));
    }
  }

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return failed({StatusCode::kInternal, "out of memory"});
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  // &events_ is handed to each callback as its last argument. The session copies the callback
  // table, which can therefore be freed at once.
  const int created = nghttp2_session_client_new(&session_, callbacks, &events_);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    // Makes sure that disconnect does not try to delete a session that was never made.
    session_ = nullptr;
    return failed({StatusCode::kInternal, "out of memory"});
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindowBytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
  };
  // Only queued, like the window update below: the first exchange sends them. kReady thus means
  // that TCP, proxy and TLS are done, not that the server has answered in HTTP/2.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 stands for the whole connection. The window in the settings covers single streams
  // only, and without this call the connection would keep the default of 65535 bytes.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowBytes);
  if (!early.empty() &&
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(early.data()), early.size()) < 0) {
    return failed(Unavailable("the server broke the HTTP/2 protocol"));
  }
  state_ = ConnectivityState::kReady;
  return {};
}

// Keeps the contract of recv for both transports: a positive count, 0 at the end of the
// connection, or -1 with errno. EAGAIN means try again after poll, and EPROTO marks a TLS failure,
// whose text ioError fetches.
ssize_t Channel::recvBytes(uint8_t* buffer, size_t size) {
  if (tlsStream_ == nullptr) return ::recv(fd_, buffer, size, 0);
  size_t moved = 0;
  readWantsWrite_ = false;
  switch (tlsStream_->Read(buffer, size, moved)) {
    case common::tls::Step::kDone: return static_cast<ssize_t>(moved);
    case common::tls::Step::kClosed: return 0;
    // TLS may have to send before it can read on; the flag makes pollEvents ask for POLLOUT
    // although no output of the session is waiting.
    case common::tls::Step::kWantWrite: readWantsWrite_ = true; [[fallthrough]];
    case common::tls::Step::kWantRead: errno = EAGAIN; return -1;
    case common::tls::Step::kFailed: break;
  }
  errno = EPROTO;
  return -1;
}

// The counterpart of recvBytes. After EAGAIN the same bytes are offered again, because exchange
// leaves out_ unchanged until all of it is sent.
ssize_t Channel::sendBytes(const char* data, size_t size) {
  if (tlsStream_ == nullptr) return ::send(fd_, data, size, MSG_NOSIGNAL);
  size_t moved = 0;
  writeWantsRead_ = false;
  switch (tlsStream_->Write(data, size, moved)) {
    case common::tls::Step::kDone: return static_cast<ssize_t>(moved);
    case common::tls::Step::kWantRead: writeWantsRead_ = true; [[fallthrough]];
    case common::tls::Step::kWantWrite: errno = EAGAIN; return -1;
    case common::tls::Step::kClosed:
    case common::tls::Step::kFailed: break;
  }
  errno = EPROTO;
  return -1;
}

short Channel::pollEvents() const {
  // While a TLS write waits for input, POLLOUT is left out: the socket may well be writable, and
  // poll would return at once, again and again.
  const bool output = (outSent_ < out_.size() && !writeWantsRead_) || readWantsWrite_;
  return static_cast<short>(POLLIN | (output ? POLLOUT : 0));
}

std::string Channel::ioError(int error) const {
  if (error == EPROTO && tlsStream_ != nullptr) return fmt::format("TLS with {}: {}", authority_, tlsStream_->error());
  return ErrorText(error);
}

// Handles what arrived between calls, such as settings, a PING or a GOAWAY, and finds out whether
// the server has closed. It never waits: with the socket drained and no GOAWAY seen it keeps the
// connection, otherwise it closes it and the next connectLocked dials anew.
void Channel::takeIdleInput() {
  if (session_ == nullptr) return;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = recvBytes(buffer, sizeof buffer);
    if (n > 0) {
      heardFromServer_ = true;
      if (nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(n)) < 0) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && !events_.goAway) return;
    break;  // closed, failed, or no longer taking calls
  }
  disconnect(ConnectivityState::kIdle);
}

template <typename Done>
Status Channel::exchange(Clock::time_point deadline, Done done) {
  auto giveUp = [&](const Status& status) {
    disconnect(ConnectivityState::kTransientFailure);
    return status;
  };
  uint8_t buffer[16 * 1024];
  for (;;) {
    // Send what the session has queued, as far as the socket takes it.
    for (;;) {
      if (outSent_ == out_.size()) {
        out_.clear();
        outSent_ = 0;
        const uint8_t* data = nullptr;
        ssize_t n = 0;
        // Gathers small frames into one write of about 16 KiB. The bytes are copied because the
        // session's pointer is valid only until its next call.
        while (out_.size() < sizeof buffer && (n = nghttp2_session_mem_send(session_, &data)) > 0) {
          out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (n < 0) return giveUp(Unavailable(nghttp2_strerror(static_cast<int>(n))));
        if (out_.empty()) break;
      }
      const ssize_t n = sendBytes(out_.data() + outSent_, out_.size() - outSent_);
      if (n > 0) {
        outSent_ += static_cast<size_t>(n);
      } else if (errno == EAGAIN) {
        break;
      } else if (errno != EINTR) {
        return giveUp(Unavailable(ioError(errno)));
      }
    }
    // Asked after sending, so that acknowledgements and resets queued by the last input go out
    // first.
    if (done()) return {};
    if (nghttp2_session_want_read(session_) == 0) {
      return giveUp(Unavailable("the server broke the HTTP/2 protocol"));  // the session ended itself
    }

    // TLS may hold decrypted input that the socket no longer signals.
    if (tlsStream_ == nullptr || !tlsStream_->HasPending()) {
      pollfd waiting{fd_, pollEvents(), 0};
      const int ready = ::poll(&waiting, 1, RemainingMs(deadline));
      if (ready == 0) return giveUp(DeadlineExceeded());
      if (ready < 0) {
        if (errno == EINTR) continue;
        return giveUp(Unavailable(ErrorText(errno)));
      }
      // Only room for output was reported, so the loop returns to sending. A hang-up or error goes
      // on to recvBytes, which tells the cause.
      if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) == 0 && !readWantsWrite_) continue;
    }
    const ssize_t n = recvBytes(buffer, sizeof buffer);
    if (n == 0) {
      // A gRPC server speaks first on a connection; a TLS server closes one
      // that opens in plain text.
      const bool silent = !heardFromServer_ && tls_ == nullptr;
      return giveUp(Unavailable(silent ? "Socket closed before the server sent anything (does it expect TLS? "
                                         "tls.enabled is off)"
                                       : "Socket closed"));
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return giveUp(Unavailable(ioError(errno)));
    }
    heardFromServer_ = true;
    // Runs the callbacks above for each frame in the input; they change the Stream and events_
    // that `done` looks at.
    if (const ssize_t used = nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(n)); used < 0) {
      return giveUp(Unavailable(
          fmt::format("the server broke the HTTP/2 protocol: {}", nghttp2_strerror(static_cast<int>(used)))));
    }
  }
}

Status Channel::Call(std::string_view method, const google::protobuf::MessageLite& request,
                     google::protobuf::MessageLite& response, Clock::time_point deadline) {
  Stream stream;
  const size_t size = request.ByteSizeLong();
  // The length field has four bytes. Framing happens before the lock is taken, so a large message
  // does not hold up other users of the channel.
  if (size > UINT32_MAX) return {StatusCode::kInternal, "the request message is too large"};
  stream.request.resize(5 + size);
  stream.request[0] = 0;  // not compressed
  // The length goes out with its highest byte first: a size of 300 gives 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) stream.request[1 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  if (!request.SerializeToArray(stream.request.data() + 5, static_cast<int>(size))) {
    return {StatusCode::kInternal, "the request message cannot be serialized"};
  }

  std::lock_guard lock(mu_);
  // A server that closed the connection while it sat in the pool, or one that
  // turns the call away unseen (going away), costs a new connection, once.
  for (int attempt = 0;; ++attempt) {
    // Must come before connectLocked, which would otherwise accept a connection that the server
    // has already closed.
    takeIdleInput();
    if (auto connected = connectLocked(deadline); !connected.ok()) return connected;

    // Computed for each attempt, since connecting may have used up part of the time, and kept in a
    // variable because the header entry only points to it.
    const std::string timeout = TimeoutHeader(deadline);
    const nghttp2_nv headers[] = {
        Header(":method", "POST"),       Header(":scheme", tls_ != nullptr ? "https" : "http"),
        Header(":path", method),         Header(":authority", authority_),
        Header("te", "trailers"),        Header("content-type", "application/grpc"),
        Header("grpc-timeout", timeout),
    };
    nghttp2_data_provider body{};
    body.read_callback = ReadRequest;
    // Keeps the framed message while the rest of the stream is reset, so that a second attempt
    // starts with `sent` at 0 and no traces of the first answer.
    std::string message = std::move(stream.request);
    stream = Stream();
    stream.request = std::move(message);
    stream.id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, nullptr);
    // A new connection can help here, for example when the old one has no stream ids left.
    if (stream.id < 0) {
      disconnect(ConnectivityState::kIdle);
      if (attempt == 0) continue;
      return Unavailable(nghttp2_strerror(stream.id));
    }
    events_.stream = &stream;
    Status exchanged = exchange(deadline, [&] { return stream.closed || stream.remoteEnded || !stream.failure.ok(); });
    events_.stream = nullptr;
    // Not tried again, even on the first attempt: the server may already have acted on the
    // request.
    if (!exchanged.ok()) return exchanged;  // the connection is closed: the server stops working on the call
    if (events_.goAway) disconnect(ConnectivityState::kIdle);  // it takes no further call
    // A refused stream was not processed, according to HTTP/2, so repeating it cannot run the call
    // twice; the missing HTTP status confirms that no answer had begun.
    const bool unseen = stream.resetCode == NGHTTP2_REFUSED_STREAM && stream.httpStatus == 0;
    if (unseen && attempt == 0) continue;
    Status outcome = Outcome(stream, response);
    // The server keeps the deadline too and may answer DEADLINE_EXCEEDED a
    // moment before the client gives up: either way the call ran out of time,
    // and its connection is closed.
    if (outcome.code == StatusCode::kDeadlineExceeded) disconnect(ConnectivityState::kTransientFailure);
    return outcome;
  }
}

Status Channel::Ping(Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  takeIdleInput();
  // Without a connection there is nothing to check, so this succeeds and does not dial.
  if (session_ == nullptr) return {};
  // The payload is not checked: one PING is out at a time, and an unanswered
  // one closes the connection.
  events_.pingAnswered = false;
  if (const int rc = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); rc != 0) {
    disconnect(ConnectivityState::kTransientFailure);
    return Unavailable(nghttp2_strerror(rc));
  }
  // A missing answer runs into the deadline, and exchange then closes the connection, so the next
  // call makes a new one.
  return exchange(deadline, [&] { return events_.pingAnswered; });
}

}  // namespace agent::grpc
