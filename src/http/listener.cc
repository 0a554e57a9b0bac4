#include "http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <strings.h>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/console.h"
#include "http/reply.h"
#include "http/stats.h"
#include "talvern/log/log.h"

namespace agent::http {

// A refusal is logged again for the same client address after this long.
constexpr auto kRefusalLogPeriod = std::chrono::minutes(1);

// One request, from its request line to its answer.
struct Listener::Exchange {
  std::string target;  // as sent, query included
  bool started = false;
  const Route* route = nullptr;
  httplib::Request req;
  size_t reserved = 0;  // body capacity counted against the listener's budget
  int refusal = 0;      // status of a refusal, 0 while none
  size_t dropped = 0;   // bytes of a refused body read after the refusal
};

namespace {

std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

int addressPort(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

// The recovery layer: a handler that throws gets status 500 and a report on
// standard error; the listener goes on serving.
void recover(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  console::Printf("[ERROR][http][recover] {} {} failed: {}", req.method, req.path, what);
  res.headers.clear();
  ReplyText(res, "Internal Server Error\n", 500);
}

MHD_Result send(MHD_Connection* connection, const httplib::Response& res) {
  MHD_Response* response =
      MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : res.headers) {
    // The server frames the reply itself.
    if (strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Connection") == 0) continue;
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, res.status < 0 ? 200 : res.status, response);
  MHD_destroy_response(response);
  return queued;
}

// A whole response that closes its connection, for answers written on a
// socket past the server library.
std::string rawResponse(const httplib::Response& res) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, MHD_get_reason_phrase_for(res.status));
  for (const auto& [name, value] : res.headers) {
    if (strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Connection") == 0) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", res.body.size());
  return out + res.body;
}

// Writes `raw` and ends the sending side; what the client sends after it is
// still read, so that the close does not reset the connection before the
// client has read the answer.
void answerOnSocket(int fd, const std::string& raw) {
  (void)::send(fd, raw.data(), raw.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
}

void setTimeout(MHD_Connection* connection, std::chrono::seconds timeout) {
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, static_cast<unsigned int>(timeout.count()));
}

MHD_Result addValue(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<httplib::Headers*>(cls)->emplace(key, value ? value : "");
  return MHD_YES;
}

MHD_Result addParam(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<httplib::Params*>(cls)->emplace(key, value ? value : "");
  return MHD_YES;
}

// The request as the handlers see it, from what the server has parsed.
void describe(MHD_Connection* connection, Listener::Exchange& ex, const char* url, const char* method,
              const char* version) {
  auto& req = ex.req;
  req.method = method;
  req.version = version;
  req.path = url;
  req.target = ex.target.empty() ? url : ex.target;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, addValue, &req.headers);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, addParam, &req.params);
  if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
    req.remote_addr = addressText(info->client_addr);
    req.remote_port = addressPort(info->client_addr);
  }
}

// Refuses the request with `status` in its route's reply shape. The server
// library queues an answer only before the body is read; once reading has
// begun, the answer is written on the socket and the rest of the body is
// read and dropped until the client closes, up to one more body limit.
MHD_Result refuse(Listener& listener, MHD_Connection* connection, Listener::Exchange& ex, int status,
                  std::string_view why, bool reading) {
  ex.refusal = status;
  listener.releaseBody(ex.reserved);
  ex.reserved = 0;
  const bool hadBody = ex.req.body.capacity() > 0;
  std::string().swap(ex.req.body);
  if (hadBody) ReleaseFreeMemory();
  listener.refused(ex.req.remote_addr, status, fmt::format("{} {}: {}", ex.req.method, ex.req.path, why));
  httplib::Response res;
  (ex.route ? ex.route->refusal : RefuseWithMessage)(res, status, why);
  if (!reading) return send(connection, res);
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return MHD_NO;
  answerOnSocket(info->connect_fd, rawResponse(res));
  return MHD_YES;
}

// Appends a piece of the body within the body limit and the listener's budget.
MHD_Result receive(Listener& listener, MHD_Connection* connection, Listener::Exchange& ex, const char* data,
                   size_t size) {
  auto& body = ex.req.body;
  const size_t limit = listener.settings().maxBodyBytes;
  const size_t needed = body.size() + size;
  if (needed > limit) {
    return refuse(listener, connection, ex, 413, fmt::format("request body larger than {} bytes", limit), true);
  }
  if (needed > body.capacity()) {
    const size_t capacity = std::min(limit, std::max(needed, 2 * body.capacity()));
    if (!listener.reserveBody(capacity - ex.reserved)) {
      return refuse(listener, connection, ex, 429, "too many request bodies in progress, try again later", true);
    }
    body.reserve(capacity);
    ex.reserved = capacity;
  }
  body.append(data, size);
  return MHD_YES;
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char* version,
                  const char* data, size_t* size, void** requestContext) {
  auto& listener = *static_cast<Listener*>(cls);
  auto* ex = static_cast<Listener::Exchange*>(*requestContext);
  if (!ex) *requestContext = ex = new Listener::Exchange;
  if (ex->refusal) {
    // Answered already: drop what follows, and close at its end.
    ex->dropped += *size;
    const bool more = *size > 0 && ex->dropped <= listener.settings().maxBodyBytes;
    *size = 0;
    return more ? MHD_YES : MHD_NO;
  }
  if (!ex->started) {
    ex->started = true;
    describe(connection, *ex, url, method, version);
    ex->route = listener.find(ex->req.method, ex->req.path);
    if (!ex->route) return refuse(listener, connection, *ex, 404, "not found", false);
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const size_t limit = listener.settings().maxBodyBytes;
    if (length && std::strtoull(length, nullptr, 10) > limit) {
      return refuse(listener, connection, *ex, 413, fmt::format("request body larger than {} bytes", limit), false);
    }
    return MHD_YES;
  }
  if (*size > 0) {
    const size_t piece = *size;
    *size = 0;
    return receive(listener, connection, *ex, data, piece);
  }
  httplib::Response res;
  try {
    ex->route->handler(ex->req, res);
  } catch (...) {
    recover(ex->req, res, std::current_exception());
  }
  return send(connection, res);
}

void* begin(void* cls, const char* uri, MHD_Connection* connection) {
  // Called on the connection's own thread; the name shows it among the agent's threads.
  prctl(PR_SET_NAME, "http_conn");
  setTimeout(connection, static_cast<Listener*>(cls)->settings().requestTimeout);
  auto* ex = new Listener::Exchange;
  ex->target = uri;
  return ex;
}

void completed(void* cls, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode) {
  auto& listener = *static_cast<Listener*>(cls);
  auto* ex = static_cast<Listener::Exchange*>(*requestContext);
  *requestContext = nullptr;
  if (ex) {
    listener.releaseBody(ex->reserved);
    delete ex;
  }
  setTimeout(connection, listener.settings().idleTimeout);
}

// Each connection carries its client's address, so that its close frees the
// address's place.
void notify(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    *socketContext = new std::string(info ? addressText(info->client_addr) : "");
    return;
  }
  auto* address = static_cast<std::string*>(*socketContext);
  *socketContext = nullptr;
  if (!address) return;
  static_cast<Listener*>(cls)->closed(*address);
  delete address;
}

// Answers 429 on a connection that is not admitted and closes it. What the
// client has sent so far is read first: closing a socket with unread data
// would reset the connection before the client reads the answer.
void refuseConnection(int fd) {
  static const std::string kReply = [] {
    httplib::Response res;
    RefuseWithMessage(res, 429, "too many connections from this address, try again later");
    return rawResponse(res);
  }();
  char scratch[4096];
  for (int i = 0; i < 16 && recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  answerOnSocket(fd, kReply);
  close(fd);
}

}  // namespace

void RefuseWithMessage(httplib::Response& res, int status, std::string_view message) {
  ReplyJson(res, {{"message", message}}, status);
}

Listener::Listener(ListenerLimits limits) : limits_(limits) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

Listener::~Listener() {
  if (socket_ >= 0) close(socket_);
  for (int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
}

void Listener::Get(std::string path, Handler handler, Refusal refusal) {
  routes_.push_back({"GET", std::move(path), std::move(handler), refusal});
}

void Listener::Post(std::string path, Handler handler, Refusal refusal) {
  routes_.push_back({"POST", std::move(path), std::move(handler), refusal});
}

const Listener::Route* Listener::find(std::string_view method, std::string_view path) const {
  if (method == "HEAD") method = "GET";
  for (const auto& route : routes_) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

Result<> Listener::bind(const std::string& host, int port) {
  const auto failed = [&](int error) {
    return std::unexpected(ErrnoError(fmt::format("listen tcp {}:{}: bind", host, port), error));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return failed(EADDRNOTAVAIL);
  }
  int error = EADDRNOTAVAIL;
  for (addrinfo* candidate = found; candidate && socket_ < 0; candidate = candidate->ai_next) {
    int fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // SO_REUSEADDR only: with SO_REUSEPORT a second agent could bind a taken port.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      error = errno;
      close(fd);
      continue;
    }
    socket_ = fd;
  }
  freeaddrinfo(found);
  if (socket_ < 0) return failed(error);
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &size);
  port_ = addressPort(reinterpret_cast<sockaddr*>(&bound));
  return {};
}

Result<> Listener::run() {
  if (socket_ < 0) return Fail("serving needs a bound address");
  // The daemon accepts nothing itself: the accept loop below admits each
  // connection. Its own connection limit stays above the loop's as a backstop.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0,
      nullptr, nullptr, answer, this,                                                              //
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(limits_.requestTimeout.count()),   //
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connectionMemory,                                //
      MHD_OPTION_CONNECTION_LIMIT, limits_.connections + 16,                                       //
      MHD_OPTION_URI_LOG_CALLBACK, begin, this,                                                    //
      MHD_OPTION_NOTIFY_COMPLETED, completed, this,                                                //
      MHD_OPTION_NOTIFY_CONNECTION, notify, this,                                                  //
      MHD_OPTION_END);
  if (!daemon) return Fail(fmt::format("serving port {} failed: the HTTP server did not start", port_));
  running_ = true;
  acceptLoop(daemon);
  running_ = false;
  MHD_stop_daemon(daemon);
  return {};
}

void Listener::stop() {
  (void)!write(stopPipe_[1], "x", 1);
}

void Listener::acceptLoop(MHD_Daemon* daemon) {
  pollfd waits[2] = {{socket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  while (true) {
    if (poll(waits, 2, -1) < 0 && errno != EINTR) break;
    if (waits[1].revents) break;
    if (!(waits[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int fd = accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the waiting connections stay queued a moment.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // Without it every request after the first on a kept-alive connection
    // waits for the peer's delayed acknowledgement (about 40 ms).
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string address = addressText(reinterpret_cast<sockaddr*>(&peer));
    if (!admit(address)) {
      refused(address, 429, "connection over the connection limits");
      refuseConnection(fd);
      continue;
    }
    // On failure the server has closed the socket without a connection.
    if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), size) != MHD_YES) closed(address);
  }
}

bool Listener::admit(const std::string& address) {
  std::lock_guard lock(mu_);
  unsigned& fromAddress = perAddress_[address];
  if (open_ >= limits_.connections || fromAddress >= limits_.connectionsPerAddress) {
    if (fromAddress == 0) perAddress_.erase(address);
    return false;
  }
  ++fromAddress;
  ++open_;
  return true;
}

void Listener::closed(const std::string& address) {
  std::lock_guard lock(mu_);
  auto entry = perAddress_.find(address);
  if (entry == perAddress_.end()) return;
  if (--entry->second == 0) perAddress_.erase(entry);
  if (open_ > 0) --open_;
}

bool Listener::reserveBody(size_t bytes) {
  const size_t budget = limits_.bodyBudget * limits_.maxBodyBytes;
  size_t held = bodyBytes_.load();
  do {
    if (held + bytes > budget) return false;
  } while (!bodyBytes_.compare_exchange_weak(held, held + bytes));
  return true;
}

void Listener::releaseBody(size_t bytes) { bodyBytes_ -= bytes; }

void Listener::refused(const std::string& address, int status, std::string_view why) {
  if (status == 404) return;  // an unknown path is an answer, not an attack
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    auto [entry, fresh] = lastLogged_.try_emplace(address, now);
    if (!fresh && now - entry->second < kRefusalLogPeriod) return;
    entry->second = now;
    // Forget addresses quiet for a period, so that the table stays bounded
    // by the addresses refused within one.
    if (lastLogged_.size() > 4 * limits_.connections) {
      std::erase_if(lastLogged_, [&](const auto& item) { return now - item.second >= kRefusalLogPeriod; });
      if (lastLogged_.size() > 4 * limits_.connections) lastLogged_.clear();
    }
  }
  log::WARNF("[http][listener] refused {} from {} ({}); further refusals of this address within {}s are not logged",
             status, address, why, std::chrono::duration_cast<std::chrono::seconds>(kRefusalLogPeriod).count());
}

}  // namespace agent::http
