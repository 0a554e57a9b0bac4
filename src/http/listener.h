// One listening address of the local HTTP interface, served by libmicrohttpd
// with a thread per connection (a handler may block on a send to the servers
// without holding up other clients), under limits that no client can lift:
//
//   - connections per client address and in all: a connection over either
//     bound is answered 429 and closed at once;
//   - a request in progress that stalls (from its first byte, headers or
//     body) is answered 408 and closed after the request time-out; a
//     connection on which no byte of a request has come is closed after the
//     request time-out when new, after the idle one when kept alive;
//   - a request body larger than the body limit is answered 413 while it is
//     read (at once when its Content-Length says so), and the bodies being
//     read at one time share a budget, over which a request is answered 429;
//   - a POST without Content-Length and without chunked encoding has an empty
//     body;
//   - refusals are logged once per client address and period, the handlers'
//     own ones too (RefusalToLog).
//
// Requests are handed to the routes as Request/Response records
// (http/message.h), so handlers need not know the server underneath.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "http/message.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace agent::http {

using Handler = std::function<void(const Request&, Response&)>;

// Writes a refusal (status and message) in a route's own reply shape.
using Refusal = void (*)(Response& res, int status, std::string_view message);

// {"message": message}, the reply shape of the routes without one of their own.
void RefuseWithMessage(Response& res, int status, std::string_view message);

inline constexpr size_t kDefaultMaxBodyBytes = 4 << 20;

struct ListenerLimits {
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
  // Bodies being read at one time, in units of maxBodyBytes.
  size_t bodyBudget = 8;
  unsigned connectionsPerAddress = 32;
  unsigned connections = 512;
  std::chrono::seconds requestTimeout{10};
  std::chrono::seconds idleTimeout{5};
  // Request line and headers of one request must fit in it.
  size_t connectionMemory = size_t{32} * 1024;
  // A client's refusals are logged once per period.
  std::chrono::seconds refusalLogPeriod{60};
};

// For a refusal that a handler logs: the text to append to its log line when
// the line is to be written, nothing while the client's refusals are not
// logged. Refusals are logged once per client address and period on the
// listener that serves `req` (always outside one); the text counts the
// client's refusals left out since its last line ("" when none were).
std::optional<std::string> RefusalToLog(const Request& req);

class Listener {
 public:
  explicit Listener(ListenerLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Routes are matched on the whole path; a GET route answers HEAD too. A
  // request refused before its handler runs is answered through `refusal`.
  void Get(std::string path, Handler handler, Refusal refusal = RefuseWithMessage);
  void Post(std::string path, Handler handler, Refusal refusal = RefuseWithMessage);

  // Set before serving.
  ListenerLimits& limits() { return limits_; }

  // Where the body limit is read at the start of each request, for a setting
  // that can change while serving (limits().maxBodyBytes when not set). The
  // shared body budget follows it. Set before serving.
  void followBodyLimit(std::function<size_t()> source) { bodyLimit_ = std::move(source); }
  size_t maxBodyBytes() const { return bodyLimit_ ? bodyLimit_() : limits_.maxBodyBytes; }

  // Bytes of request bodies held against the budget now.
  size_t bodyBytesHeld() const { return bodyBytes_; }
  // Connections admitted and not yet closed.
  unsigned connectionsOpen() const;

  // Binds host:port (port 0: a free one). The error reads
  // "listen tcp <host>:<port>: bind: <reason>".
  Result<> bind(const std::string& host, int port);
  // The bound port.
  int port() const { return port_; }
  // Serves the bound address until stop(); a stop() that came first ends it at once.
  Result<> run();
  // Ends run(); connections in progress are closed.
  void stop();
  bool running() const { return running_; }

  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    Refusal refusal;
  };

  // For the server library's callbacks.
  struct Exchange;
  const Route* find(std::string_view method, std::string_view path) const;
  const ListenerLimits& settings() const { return limits_; }
  bool reserveBody(size_t bytes);
  void releaseBody(size_t bytes);
  void closed(MHD_Connection* connection, const std::string& address);
  void refused(const std::string& address, int status, std::string_view why);
  // The number of the address's refusals left out since its last line, when
  // this one is to be logged.
  std::optional<unsigned> logRefusal(const std::string& address);
  // From the end of a request (or a new connection) until the request line
  // of the next one, the accept loop watches the connection: a byte received
  // past `received` begins a request, and `limit` holds until one does.
  void waitForRequest(MHD_Connection* connection, const std::string& address, uint64_t received,
                      std::chrono::seconds limit);
  // The request line is whole; false when the accept loop has given up on
  // the connection already.
  bool requestStarted(MHD_Connection* connection);

 private:
  // A connection between two requests.
  struct Waiting {
    int fd;
    std::string address;
    std::chrono::steady_clock::time_point since;
    uint64_t received;           // bytes of the requests before
    std::chrono::seconds limit;  // while no byte of a request has come
    bool ended = false;          // shut down, and closing
  };

  bool admit(const std::string& address);
  void acceptLoop(MHD_Daemon* daemon);
  void watchWaiting();

  ListenerLimits limits_;
  std::vector<Route> routes_;
  int socket_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  std::atomic<size_t> bodyBytes_{0};
  std::function<size_t()> bodyLimit_;

  mutable std::mutex mu_;  // guards the tables below
  std::unordered_map<std::string, unsigned> perAddress_;
  unsigned open_ = 0;
  // Refusals are logged once per client address and period.
  struct Logged {
    std::chrono::steady_clock::time_point at;
    unsigned leftOut = 0;
  };
  std::unordered_map<std::string, Logged> lastLogged_;
  // Held while the accept loop acts on a waiting connection's socket, so that
  // the server library cannot close it (and its number be reused) meanwhile.
  std::unordered_map<MHD_Connection*, Waiting> waiting_;
};

}  // namespace agent::http
