// The agent's gRPC client: unary calls over HTTP/2, in plain text (h2c) or
// over TLS, on one TCP connection per channel, with all work done in the
// calling thread.
//
// A channel is created without connecting; a call connects it when needed and
// a later call reconnects it after the server closed the connection. A call
// that ends at its deadline or without the server's answer (the connection
// lost) closes the connection: a peer that stopped answering is not asked
// again on it. Nothing runs between calls: no thread, no timer. That is what
// keeps a send cheap on an agent that calls its server once a second, and it
// is all the agent needs: a pooled channel is lent to one caller at a time.
//
//   Channel channel("10.0.0.1", "6060", "", tlsClient);  // tlsClient null: plain text
//   quorvex3::TransferResponse response;
//   Status status = channel.Call("/quorvex3.Transfer/Update", request, response, deadline);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include "common/tls.h"

struct nghttp2_session;

namespace agent::grpc {

// The gRPC status codes.
enum class StatusCode {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
  bool ok() const { return code == StatusCode::kOk; }
};

enum class ConnectivityState { kIdle, kConnecting, kReady, kTransientFailure, kShutdown };

// The largest response message taken, as gRPC clients do by default.
inline constexpr size_t kMaxResponseBytes = size_t{4} * 1024 * 1024;

class Channel {
 public:
  // `host` may be a name, an IPv4 or an IPv6 address (without brackets);
  // `proxy` is "host:port" of an HTTP proxy to tunnel through with CONNECT
  // (optionally "user:password@host:port"), or "". With `tls`, every
  // connection runs TLS (through the tunnel, end to end), the server verified
  // as `tls` says; a failed handshake fails the call that connects.
  Channel(std::string host, std::string port, std::string proxy,
          std::shared_ptr<const common::tls::Client> tls = nullptr);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Idle before the first call and after the server closed the connection;
  // Ready while connected; TransientFailure after a failed connection attempt
  // or a call or ping left unanswered (the next call connects anew); Shutdown
  // never (closing is destruction).
  ConnectivityState GetState();

  // Connects unless connected: what a call does first.
  Status Connect(std::chrono::steady_clock::time_point deadline);

  // One unary call of `method` ("/package.Service/Method"). The deadline
  // bounds everything, the connection included, and travels to the server.
  Status Call(std::string_view method, const google::protobuf::MessageLite& request,
              google::protobuf::MessageLite& response, std::chrono::steady_clock::time_point deadline);

  // Checks a connection that sat idle with an HTTP/2 PING, waiting for the
  // answer until `deadline`. Unanswered, the connection is closed (as after a
  // call) and the status says why. A channel without a connection has nothing
  // to check: ok, and its next call connects.
  Status Ping(std::chrono::steady_clock::time_point deadline);

  // The TLS settings of its connections; null for plain text.
  const std::shared_ptr<const common::tls::Client>& tls() const { return tls_; }
  // Whether the connection resumed an earlier TLS session (no full handshake).
  bool SessionResumed();

  struct Stream;  // the call in flight (channel.cc)
  // What the session's callbacks see and tell (their user data).
  struct Events {
    Stream* stream = nullptr;   // the call in flight
    bool goAway = false;        // the server takes no new calls on this connection
    bool pingAnswered = false;  // the server acknowledged the channel's PING
  };

 private:
  Status connectLocked(std::chrono::steady_clock::time_point deadline);
  // Reads what arrived while the channel sat idle (a GOAWAY, a PING, the end
  // of the connection) without waiting.
  void takeIdleInput();
  // Sends what the session has queued and waits for input until `done` or the
  // deadline. Returns the failure that ended the wait; the connection is then
  // closed (TransientFailure).
  template <typename Done>
  Status exchange(std::chrono::steady_clock::time_point deadline, Done done);
  void disconnect(ConnectivityState next);
  // The connection's bytes, through TLS when it is on, as recv() and send()
  // on the non-blocking socket give them: bytes moved; 0 from recvBytes when
  // the server closed; -1 with errno (EAGAIN: wait as pollEvents() says).
  ssize_t recvBytes(uint8_t* buffer, size_t size);
  ssize_t sendBytes(const char* data, size_t size);
  // What the next wait is for: input, and output while frames wait for the
  // socket (or TLS needs the other direction to go on).
  short pollEvents() const;
  // The text of an errno from recvBytes or sendBytes.
  std::string ioError(int error) const;

  const std::string host_;
  const std::string port_;
  const std::string authority_;  // host:port as the server sees it
  const std::string proxy_;
  const std::shared_ptr<const common::tls::Client> tls_;

  std::mutex mu_;  // one call at a time
  ConnectivityState state_ = ConnectivityState::kIdle;
  int fd_ = -1;
  std::unique_ptr<common::tls::Stream> tlsStream_;  // over fd_ while connected with TLS
  bool readWantsWrite_ = false;                     // TLS must send before it can read on
  bool writeWantsRead_ = false;                     // TLS must read before it can send on
  bool heardFromServer_ = false;                    // a byte came on this connection
  nghttp2_session* session_ = nullptr;
  Events events_;
  std::string out_;  // frames the socket has not taken yet
  size_t outSent_ = 0;
};

}  // namespace agent::grpc
