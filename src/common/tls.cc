/*
 * Runs the client side of TLS over a socket descriptor that the caller supplies. Client::Create
 * turns the settings into one SSL_CTX, and each Stream built on it goes through Handshake before
 * Read and Write carry data. Unsuccessful OpenSSL calls pass through Stream::failed, which turns
 * them into a Step and keeps the error text. Client also caches one session per peer under its
 * mutex: OpenSSL's callback fills the cache, a new Stream takes from it, and a failed handshake
 * drops the entry. A Stream shares ownership of its Client, so the context and the cache outlive
 * it.
 */
#include "common/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace agent::common::tls {
namespace {

// Session tickets kept at most: one per server is all a reconnection needs,
// and a platform has far fewer servers.
constexpr size_t kMaxSessions = 1024;

// The reason of the first error OpenSSL queued (the root cause), or
// `fallback`; the queue is left empty.
std::string OpenSslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // Errors left in this per-thread queue would be blamed on a later, unrelated call.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : fmt::format("OpenSSL error {:#x}", code);
}

bool IsAddress(const std::string& name) {
  // The IPv6 structure is also large enough for the four bytes of an IPv4 address; only the parse
  // result matters.
  in6_addr address{};
  return ::inet_pton(AF_INET, name.c_str(), &address) == 1 || ::inet_pton(AF_INET6, name.c_str(), &address) == 1;
}

// The session's way to the socket. OpenSSL's own socket BIO writes with
// write(), which raises SIGPIPE when the server has gone; send() with
// MSG_NOSIGNAL makes that an error of the call.
int SocketFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// A full socket buffer returns -1 with the retry flag set, which SSL_get_error reports as wanting
// to write. Without the flag the same -1 counts as a broken connection.
int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(SocketFd(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) BIO_set_retry_write(bio);
    return -1;
  }
}

int SocketRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(SocketFd(bio), buffer, static_cast<size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) BIO_set_retry_read(bio);
    return -1;
  }
}

long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* SocketMethod() {
  // Built once, on first use, and shared by all streams. If the allocation fails the null result
  // stays, which is why Stream's constructor checks for it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "agent socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, SocketWrite);
      BIO_meth_set_read(m, SocketRead);
      BIO_meth_set_ctrl(m, SocketControl);
    }
    return m;
  }();
  return method;
}

// Why a named file cannot be read, or "" when it can.
std::string Unreadable(const std::string& file) {
  std::FILE* opened = std::fopen(file.c_str(), "r");
  if (opened == nullptr) return std::generic_category().message(errno);
  std::fclose(opened);
  return "";
}

}  // namespace

Result<std::shared_ptr<const Client>> Client::Create(const Settings& settings) {
  if (settings.certFile.empty() != settings.keyFile.empty()) {
    return Fail("tls.cert_file and tls.key_file go together: name both or neither");
  }
  const std::pair<const char*, const std::string*> files[] = {
      {"ca_file", &settings.caFile}, {"cert_file", &settings.certFile}, {"key_file", &settings.keyFile}};
  for (const auto& [key, file] : files) {
    if (file->empty()) continue;
    // Opening each file beforehand gives an error with the setting's name and the system's reason,
    // such as a missing file or denied permission.
    if (auto why = Unreadable(*file); !why.empty()) return Fail(fmt::format("tls.{} {}: {}", key, *file, why));
  }

  // The shared pointer owns the client from here on, so every early return below frees the context
  // through the destructor.
  std::shared_ptr<Client> client(new Client(settings));
  ERR_clear_error();
  SSL_CTX* ctx = client->ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail("TLS: " + OpenSslError("cannot create a context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A server that closes without close_notify ends the connection, as a
  // plain one does: HTTP/2 frames show for themselves whether they are whole.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Writes behave as send() does (part of the bytes, retried from wherever
  // the caller's buffer is), and an idle connection gives its buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // ALPN's wire format puts a length byte before each protocol name, here 2 for "h2".
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  // OpenSSL's internal store stays off, so new sessions go only to OnNewSession and sessions_ is
  // the one cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
  SSL_CTX_set_client_cert_cb(ctx, OnCertificateAsked);
  // The context holds a plain pointer without ownership; OnNewSession uses it to find the cache.
  SSL_CTX_set_app_data(ctx, client.get());

  if (settings.caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Fail("TLS: the system's CA bundle: " + OpenSslError("cannot be loaded"));
    }
  } else if (SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1) {
    return Fail(fmt::format("tls.ca_file {}: {}", settings.caFile, OpenSslError("no certificate in it")));
  }
  if (!settings.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1) {
      return Fail(fmt::format("tls.cert_file {}: {}", settings.certFile, OpenSslError("no certificate in it")));
    }
    const bool loaded = SSL_CTX_use_PrivateKey_file(ctx, settings.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    // The certificate is already loaded, so OpenSSL may refuse a key that belongs to another one
    // while loading it. Peeking tells that case from an unreadable key and leaves the error queued
    // for OpenSslError.
    const unsigned long code = ERR_peek_error();
    const bool mismatch = ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
    if (!loaded && !mismatch) {
      return Fail(fmt::format("tls.key_file {}: {}", settings.keyFile, OpenSslError("no private key in it")));
    }
    if (mismatch || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return Fail(fmt::format("tls.key_file {} does not match tls.cert_file {}", settings.keyFile, settings.certFile));
    }
  }
  return client;
}

// Each cached session holds one reference, released here. The context may be null when Create
// failed early, which SSL_CTX_free accepts.
Client::~Client() {
  for (auto& [peer, session] : sessions_) SSL_SESSION_free(session);
  SSL_CTX_free(ctx_);
}

// OpenSSL calls this when a session becomes available, which under TLS 1.3 happens after the
// handshake, while Read processes the server's tickets. Returning 1 keeps the session's reference
// and 0 hands it back. A later ticket for the same peer replaces the earlier one.
int Client::OnNewSession(ssl_st* ssl, ssl_session_st* session) {
  auto* client = static_cast<Client*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const auto* stream = static_cast<const Stream*>(SSL_get_app_data(ssl));
  if (client == nullptr || stream == nullptr) return 0;
  const std::string& peer = stream->peer_;
  std::lock_guard lock(client->mu_);
  // When the cache is full, a new peer empties it entirely; the peers dropped just make a full
  // handshake next time. A peer already cached only has its slot replaced, so the size stays
  // within kMaxSessions.
  if (client->sessions_.size() >= kMaxSessions && !client->sessions_.contains(peer)) {
    for (auto& [other, kept] : client->sessions_) SSL_SESSION_free(kept);
    client->sessions_.clear();
  }
  ssl_session_st*& slot = client->sessions_[peer];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = session;
  return 1;  // the reference is the cache's
}

// Called when the server requests a certificate and none is configured. The flag lets Read explain
// a session that the server ends later.
int Client::OnCertificateAsked(ssl_st* ssl, x509_st**, evp_pkey_st**) {
  if (auto* stream = static_cast<Stream*>(SSL_get_app_data(ssl))) stream->certificateAsked_ = true;
  return 0;  // none to give: the handshake goes on without one
}

ssl_session_st* Client::takeSession(const std::string& peer) const {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(peer);
  if (found == sessions_.end() || SSL_SESSION_is_resumable(found->second) != 1) return nullptr;
  // The extra reference is taken under the lock because another thread may replace and free the
  // cached session right afterwards. The caller must release it.
  SSL_SESSION_up_ref(found->second);
  return found->second;
}

void Client::forgetSession(const std::string& peer) const {
  std::lock_guard lock(mu_);
  if (auto found = sessions_.find(peer); found != sessions_.end()) {
    SSL_SESSION_free(found->second);
    sessions_.erase(found);
  }
}

Stream::Stream(std::shared_ptr<const Client> client, int fd, const std::string& host, std::string peer)
    : client_(std::move(client)), peer_(std::move(peer)) {
  ERR_clear_error();
  ssl_ = SSL_new(client_->ctx_);
  BIO* bio = SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    error_ = "TLS: " + OpenSslError("out of memory");
    return;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the BIO carries the descriptor in its data pointer.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  // One BIO serves both directions, and SSL_free releases it. The method has no destroy hook, so
  // the descriptor is not closed with it and remains the caller's.
  SSL_set_bio(ssl_, bio, bio);
  // The callbacks get back to this object through the stored address, so a Stream must not move
  // while its session exists.
  SSL_set_app_data(ssl_, this);

  const std::string& name = client_->settings_.serverName.empty() ? host : client_->settings_.serverName;
  X509_VERIFY_PARAM* verify = SSL_get0_param(ssl_);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // DNS names only. A name is both checked and sent; "*.example.com" may match it, but a partial
  // wildcard such as "w*.example.com" may not.
  if (IsAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(verify, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(verify, name.c_str(), 0);
    SSL_set_tlsext_host_name(ssl_, name.c_str());
  }
  if (ssl_session_st* session = client_->takeSession(peer_)) {
    SSL_set_session(ssl_, session);
    // SSL_set_session takes a reference of its own, so the one from takeSession is released here.
    SSL_SESSION_free(session);
  }
  SSL_set_connect_state(ssl_);
}

Stream::~Stream() {
  if (ssl_ == nullptr) return;
  // One SSL_shutdown call sends close_notify without waiting for the server's answer. It writes to
  // the socket, so the caller must keep the descriptor open until the Stream is destroyed.
  if (established_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  SSL_free(ssl_);
}

// Must directly follow the unsuccessful call on the same thread, because SSL_get_error also looks
// at the error queue. That is why callers clear the queue before each operation. The want-read,
// want-write and closed results leave error_ and established_ untouched.
Step Stream::failed(int result) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ: return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE: return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN: return Step::kClosed;
    case SSL_ERROR_SYSCALL: {
      // errno is saved first, since the calls that build the message may change it. Zero means the
      // system gave no reason.
      const int error = errno;
      error_ = OpenSslError(error != 0 ? std::generic_category().message(error) : "the connection was lost");
      break;
    }
    default:
      // Before the session is established, the verify result names the exact certificate problem,
      // such as an expired one, where the queue has only a general failure.
      if (const long verified = SSL_get_verify_result(ssl_); !established_ && verified != X509_V_OK) {
        ERR_clear_error();
        error_ = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
      } else {
        // A plain-text reply read as a TLS record header shows up as a wrong version or an
        // excessive length. The error is only peeked at, so OpenSslError can still take its text.
        const int reason = ERR_GET_REASON(ERR_peek_error());
        const bool plain =
            !established_ && (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG);
        error_ = OpenSslError("the TLS session failed") + (plain ? " (is the server speaking plain text?)" : "");
      }
  }
  established_ = false;  // no close_notify after a failure
  return Step::kFailed;
}

// After kWantRead or kWantWrite the caller waits for the socket and calls this again; OpenSSL
// resumes where it stopped.
Step Stream::Handshake() {
  if (ssl_ == nullptr) return Step::kFailed;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    // A server that selects no protocol at all leaves length at 0 and is accepted; only an
    // explicit choice other than h2 fails.
    if (length != 0 && std::string_view(reinterpret_cast<const char*>(protocol), length) != "h2") {
      error_ = fmt::format("the server chose the protocol \"{}\" instead of h2",
                           std::string_view(reinterpret_cast<const char*>(protocol), length));
      return Step::kFailed;
    }
    established_ = true;
    return Step::kDone;
  }
  Step step = failed(result);
  if (step == Step::kClosed) {
    error_ = "the server closed the connection during the TLS handshake";
    step = Step::kFailed;
  }
  // The cached session may be what the server objected to, so the next attempt starts with a full
  // handshake.
  if (step == Step::kFailed) client_->forgetSession(peer_);
  return step;
}

Step Stream::Read(void* buffer, size_t size, size_t& moved) {
  moved = 0;
  if (ssl_ == nullptr) return Step::kFailed;
  ERR_clear_error();
  const int result = SSL_read_ex(ssl_, buffer, size, &moved);
  if (result == 1) return Step::kDone;
  Step step = failed(result);
  // A server that requires a client certificate learns that none came after
  // the handshake (TLS 1.3), and ends the session.
  if ((step == Step::kClosed || step == Step::kFailed) && certificateAsked_) {
    // The right-hand side is built before the assignment, so the earlier failure text survives in
    // the parentheses. A clean close adds no such text, and becomes a failure so that the caller
    // gets this explanation.
    error_ = "the server asked for a client certificate and tls.cert_file names none" +
             (step == Step::kFailed ? " (" + error_ + ")" : std::string());
    step = Step::kFailed;
  }
  return step;
}

// moved may be less than size, and the caller then sends the remainder. After a want result the
// same bytes must be offered again, though the buffer may have moved.
Step Stream::Write(const void* data, size_t size, size_t& moved) {
  moved = 0;
  if (ssl_ == nullptr) return Step::kFailed;
  ERR_clear_error();
  const int result = SSL_write_ex(ssl_, data, size, &moved);
  return result == 1 ? Step::kDone : failed(result);
}

// Bytes already taken off the socket do not make it readable again, so a caller that polls must
// check this first. They may be part of an unfinished record, in which case Read still returns
// kWantRead.
bool Stream::HasPending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

bool Stream::Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

}  // namespace agent::common::tls
