// TLS for the agent's connections to its servers (OpenSSL).
//
// A Client holds what every connection shares: the CA bundle the servers are
// verified against, the optional client certificate, and the servers' session
// tickets, so that a reconnection resumes its session instead of paying a full
// handshake. A Stream runs TLS over one connected non-blocking socket and never
// waits itself: a step that needs the socket readable or writable says so, and
// the caller waits (with its own deadline) and calls again.
//
//   auto client = tls::Client::Create({.caFile = "/etc/agent/ca.pem"});
//   tls::Stream stream(*client, fd, "10.0.0.1", "10.0.0.1:6060");
//   while ((step = stream.Handshake()) == Step::kWantRead || ...) poll(...);
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;
struct x509_st;
struct evp_pkey_st;

namespace agent::common::tls {

struct Settings {
  std::string caFile{};      // PEM bundle of trusted CAs; "" for the system's
  std::string certFile{};    // client certificate (chain) for servers that ask; "" for none
  std::string keyFile{};     // its private key (both or neither)
  std::string serverName{};  // the name every server must prove; "" for the host dialled
  bool operator==(const Settings&) const = default;
};

class Client {
 public:
  // Loads the files. The error names the setting and the file that cannot be
  // used ("tls.key_file /etc/agent/key.pem does not match tls.cert_file ...").
  static Result<std::shared_ptr<const Client>> Create(const Settings& settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Settings& settings() const { return settings_; }

 private:
  friend class Stream;
  explicit Client(Settings settings) : settings_(std::move(settings)) {}
  static int OnNewSession(ssl_st* ssl, ssl_session_st* session);
  static int OnCertificateAsked(ssl_st* ssl, x509_st** certificate, evp_pkey_st** key);
  // The last session ticket `peer` sent (a reference the caller frees), or null.
  ssl_session_st* takeSession(const std::string& peer) const;
  void forgetSession(const std::string& peer) const;

  const Settings settings_;
  ssl_ctx_st* ctx_ = nullptr;
  mutable std::mutex mu_;
  mutable std::map<std::string, ssl_session_st*> sessions_;  // by peer, one reference each
};

// What a step needs before it can go on, or how it ended.
enum class Step {
  kDone,       // the step is complete (bytes moved, handshake finished)
  kWantRead,   // wait until the socket is readable, then call again
  kWantWrite,  // wait until the socket is writable, then call again
  kClosed,     // the server ended the session (read only)
  kFailed,     // error() says why; the connection is of no further use
};

class Stream {
 public:
  // A session with the server dialled as `host` (a name or an address) on
  // `fd`, which stays the caller's to close. `peer` ("host:port") keys the
  // session tickets.
  Stream(std::shared_ptr<const Client> client, int fd, const std::string& host, std::string peer);
  // Sends close_notify when the socket takes it at once.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // One step of the handshake (kDone, kWantRead, kWantWrite or kFailed).
  Step Handshake();
  // Like recv and send on a non-blocking socket: the bytes moved (kDone), or
  // none and what stands in the way.
  Step Read(void* buffer, size_t size, size_t& moved);
  Step Write(const void* data, size_t size, size_t& moved);
  // Decrypted bytes wait in the session that the socket no longer signals.
  bool HasPending() const;
  // Whether the handshake resumed an earlier session.
  bool Resumed() const;

  // Why the last step failed: "certificate verify failed: certificate has
  // expired", "wrong version number", "tlsv13 alert certificate required", ...
  const std::string& error() const { return error_; }

 private:
  friend class Client;
  Step failed(int result);

  std::shared_ptr<const Client> client_;
  const std::string peer_;
  ssl_st* ssl_ = nullptr;
  bool established_ = false;
  bool certificateAsked_ = false;  // the server asked for a client certificate and got none
  std::string error_;
};

}  // namespace agent::common::tls
