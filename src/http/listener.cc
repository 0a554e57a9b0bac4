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

#include <strings.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/console.h"
#include "common/task.h"
#include "http/reply.h"
#include "http/stats.h"
#include "http/tcp_received.h"
#include "talvern/log/log.h"

namespace agent::http {

// How often the accept loop looks at the connections between two requests.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

// One request, from its request line to its answer.
struct Listener::Exchange {
  std::string target;  // as sent, query included
  bool started = false;
  const Route* route = nullptr;
  Request req;
  size_t limit = 0;       // the body limit when the request started
  size_t reserved = 0;    // body capacity counted against the listener's budget
  int refusal = 0;        // status of a refusal, 0 while none
  size_t dropped = 0;     // bytes of a refused body read after the refusal
  bool handled = false;   // handed to its handler, whose answer may be on its way
  uint64_t received = 0;  // bytes received on the connection when the answer was queued
};

namespace {

// The listener whose handler runs on this thread, for RefusalToLog.
thread_local Listener* serving = nullptr;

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
void recover(const Request& req, Response& res, const std::exception_ptr& failure) {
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

int socketOf(MHD_Connection* connection) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info ? info->connect_fd : -1;
}

MHD_Result send(MHD_Connection* connection, const Response& res) {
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

// Queues the answer to `ex`. Until the client has it, whatever it has sent
// belongs to this request (or to one sent ahead without waiting).
MHD_Result queue(MHD_Connection* connection, Listener::Exchange& ex, const Response& res) {
  ex.received = TcpReceivedOn(socketOf(connection)).value_or(TcpReceived{}).bytes;
  return send(connection, res);
}

// A whole response that closes its connection, for answers written on a
// socket past the server library.
std::string rawResponse(const Response& res) {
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

// The server library's own time-out between two requests: a backstop behind
// the accept loop, which watches those limits.
std::chrono::seconds waitingBackstop(const ListenerLimits& limits) {
  return std::max(limits.requestTimeout, limits.idleTimeout) + std::chrono::seconds(2);
}

const std::string& addressOf(MHD_Connection* connection) {
  static const std::string unknown;
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info && info->socket_context ? *static_cast<const std::string*>(info->socket_context) : unknown;
}

std::string timedOut(std::chrono::seconds timeout) {
  return fmt::format("request timed out: nothing came for {} s", timeout.count());
}

MHD_Result addValue(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Headers*>(cls)->emplace(key, value ? value : "");
  return MHD_YES;
}

MHD_Result addParam(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Params*>(cls)->emplace(key, value ? value : "");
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
  const std::string& address = ex.req.remote_addr.empty() ? addressOf(connection) : ex.req.remote_addr;
  listener.refused(address, status,
                   ex.started ? fmt::format("{} {}: {}", ex.req.method, ex.req.path, why) : std::string(why));
  Response res;
  (ex.route ? ex.route->refusal : RefuseWithMessage)(res, status, why);
  if (!reading) return queue(connection, ex, res);
  const int fd = socketOf(connection);
  if (fd < 0) return MHD_NO;
  answerOnSocket(fd, rawResponse(res));
  return MHD_YES;
}

// Appends a piece of the body within the body limit and the listener's budget.
MHD_Result receive(Listener& listener, MHD_Connection* connection, Listener::Exchange& ex, const char* data,
                   size_t size) {
  auto& body = ex.req.body;
  const size_t limit = ex.limit;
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
    const bool more = *size > 0 && ex->dropped <= ex->limit;
    *size = 0;
    return more ? MHD_YES : MHD_NO;
  }
  if (!ex->started) {
    ex->started = true;
    describe(connection, *ex, url, method, version);
    ex->limit = listener.maxBodyBytes();
    ex->route = listener.find(ex->req.method, ex->req.path);
    if (!ex->route) return refuse(listener, connection, *ex, 404, "not found", false);
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > ex->limit) {
      return refuse(listener, connection, *ex, 413, fmt::format("request body larger than {} bytes", ex->limit), false);
    }
    return MHD_YES;
  }
  if (*size > 0) {
    const size_t piece = *size;
    *size = 0;
    return receive(listener, connection, *ex, data, piece);
  }
  ex->handled = true;
  Response res;
  serving = &listener;
  try {
    ex->route->handler(ex->req, res);
  } catch (...) {
    recover(ex->req, res, std::current_exception());
  }
  serving = nullptr;
  return queue(connection, *ex, res);
}

void* begin(void* cls, const char* uri, MHD_Connection* connection) {
  // Called on the connection's own thread; the name shows it among the agent's threads.
  prctl(PR_SET_NAME, "http_conn");
  auto& listener = *static_cast<Listener*>(cls);
  setTimeout(connection, listener.settings().requestTimeout);
  auto* ex = new Listener::Exchange;
  ex->target = uri;
  // The rest of a request line that came as the accept loop gave up on it:
  // answered already, never handled.
  if (!listener.requestStarted(connection)) ex->refusal = 408;
  return ex;
}

void completed(void* cls, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode code) {
  auto& listener = *static_cast<Listener*>(cls);
  auto* ex = static_cast<Listener::Exchange*>(*requestContext);
  *requestContext = nullptr;
  const uint64_t received = ex ? ex->received : 0;
  if (ex) {
    // A request whose headers or body stalled: the server library calls
    // this before it shuts the socket, and writes nothing on it meanwhile.
    if (code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED && !ex->refusal && !ex->handled) {
      refuse(listener, connection, *ex, 408, timedOut(listener.settings().requestTimeout), true);
    }
    listener.releaseBody(ex->reserved);
    delete ex;
  }
  setTimeout(connection, waitingBackstop(listener.settings()));
  listener.waitForRequest(connection, addressOf(connection), received, listener.settings().idleTimeout);
}

// Each connection carries its client's address, so that its close frees the
// address's place.
void notify(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
  auto& listener = *static_cast<Listener*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    auto* address = new std::string(info ? addressText(info->client_addr) : "");
    *socketContext = address;
    listener.waitForRequest(connection, *address, 0, listener.settings().requestTimeout);
    return;
  }
  auto* address = static_cast<std::string*>(*socketContext);
  *socketContext = nullptr;
  if (!address) return;
  listener.closed(connection, *address);
  delete address;
}

// Answers 429 on a connection that is not admitted and closes it. What the
// client has sent so far is read first: closing a socket with unread data
// would reset the connection before the client reads the answer.
void refuseConnection(int fd) {
  static const std::string kReply = [] {
    Response res;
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

void RefuseWithMessage(Response& res, int status, std::string_view message) {
  ReplyJson(res, {{"message", message}}, status);
}

std::optional<std::string> RefusalToLog(const Request& req) {
  if (!serving) return "";
  const auto leftOut = serving->logRefusal(req.remote_addr);
  if (!leftOut) return std::nullopt;
  if (*leftOut == 0) return "";
  return fmt::format(" ({} refusals of this client left out of the log since its last line)", *leftOut);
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
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0, nullptr,
      nullptr, answer, this,                                                                       //
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(waitingBackstop(limits_).count()),  //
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

void Listener::stop() { (void)!write(stopPipe_[1], "x", 1); }

void Listener::acceptLoop(MHD_Daemon* daemon) {
  pollfd waits[2] = {{socket_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  auto watched = std::chrono::steady_clock::now();
  while (true) {
    if (poll(waits, 2, static_cast<int>(kWatchPeriod.count())) < 0 && errno != EINTR) break;
    if (waits[1].revents) break;
    if (const auto now = std::chrono::steady_clock::now(); now - watched >= kWatchPeriod) {
      watched = now;
      watchWaiting();
    }
    if (!(waits[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int fd = accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the waiting connections stay queued a moment.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        common::SteadyClock().SleepFor(std::chrono::milliseconds(100));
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
    if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), size) != MHD_YES) closed(nullptr, address);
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

void Listener::closed(MHD_Connection* connection, const std::string& address) {
  std::lock_guard lock(mu_);
  waiting_.erase(connection);
  auto entry = perAddress_.find(address);
  if (entry == perAddress_.end()) return;
  if (--entry->second == 0) perAddress_.erase(entry);
  if (open_ > 0) --open_;
}

unsigned Listener::connectionsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool Listener::reserveBody(size_t bytes) {
  const size_t budget = limits_.bodyBudget * maxBodyBytes();
  size_t held = bodyBytes_.load();
  do {
    if (held + bytes > budget) return false;
  } while (!bodyBytes_.compare_exchange_weak(held, held + bytes));
  return true;
}

void Listener::releaseBody(size_t bytes) { bodyBytes_ -= bytes; }

void Listener::refused(const std::string& address, int status, std::string_view why) {
  if (status == 404) return;  // an unknown path is an answer, not an attack
  const auto leftOut = logRefusal(address);
  if (!leftOut) return;
  log::WARNF("[http][listener] refused {} from {} ({}); further refusals of this address within {}s are not logged{}",
             status, address, why, limits_.refusalLogPeriod.count(),
             *leftOut ? fmt::format(" ({} left out since its last line)", *leftOut) : "");
}

std::optional<unsigned> Listener::logRefusal(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  const auto period = limits_.refusalLogPeriod;
  std::lock_guard lock(mu_);
  auto [entry, fresh] = lastLogged_.try_emplace(address, Logged{now});
  if (!fresh && now - entry->second.at < period) {
    ++entry->second.leftOut;
    return std::nullopt;
  }
  const unsigned leftOut = std::exchange(entry->second, Logged{now}).leftOut;
  // Forget addresses quiet for a period, so that the table stays bounded by
  // the addresses refused within one.
  if (lastLogged_.size() > size_t{4} * limits_.connections) {
    std::erase_if(lastLogged_, [&](const auto& item) { return now - item.second.at >= period; });
    if (lastLogged_.size() > size_t{4} * limits_.connections) lastLogged_.clear();
  }
  return leftOut;
}

void Listener::waitForRequest(MHD_Connection* connection, const std::string& address, uint64_t received,
                              std::chrono::seconds limit) {
  const int fd = socketOf(connection);
  if (fd < 0) return;
  std::lock_guard lock(mu_);
  waiting_.try_emplace(connection, Waiting{fd, address, std::chrono::steady_clock::now(), received, limit});
}

bool Listener::requestStarted(MHD_Connection* connection) {
  std::lock_guard lock(mu_);
  auto entry = waiting_.find(connection);
  if (entry == waiting_.end()) return true;
  if (entry->second.ended) return false;
  waiting_.erase(entry);
  return true;
}

// A connection on which nothing has come is closed at its limit; one on which
// a request has begun (its line not yet whole) and stalled is answered 408
// first. Closing the reading side wakes the connection's thread, which ends
// the connection; the entry stays until then, so that the socket is not
// closed under this loop and what the thread may still parse is not handled.
// Bytes of a request that came before the previous answer was queued are
// not told apart from that request: the server library's time-out ends it.
void Listener::watchWaiting() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> stalled;
  {
    std::lock_guard lock(mu_);
    for (auto& [connection, waiting] : waiting_) {
      if (waiting.ended) continue;
      const auto got = TcpReceivedOn(waiting.fd);
      const bool begun = got && got->bytes > waiting.received;
      if (begun && std::chrono::milliseconds(got->quietMs) >= limits_.requestTimeout) {
        Response res;
        RefuseWithMessage(res, 408, timedOut(limits_.requestTimeout));
        answerOnSocket(waiting.fd, rawResponse(res));
        shutdown(waiting.fd, SHUT_RD);
        stalled.push_back(waiting.address);
      } else if (!begun && now - waiting.since >= waiting.limit) {
        shutdown(waiting.fd, SHUT_RDWR);
      } else {
        continue;
      }
      waiting.ended = true;  // until the connection closes
    }
  }
  for (const auto& address : stalled) refused(address, 408, "request line stalled");
}

}  // namespace agent::http
