// ZooKeeper connections over the multi-threaded ZooKeeper C client: one
// process-wide pool keyed by connection string ("zk1:2181,zk2:2181"), reads of
// node data and children, and one-shot child watches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C client's own name for its handle.
typedef struct _zhandle zhandle_t;

namespace agent::zookeeper {

// Connection states as the name service sees them. The C client reports
// Connecting (also while it re-establishes a lost connection on its own),
// HasSession once a session exists (Connected for a read-only one), and the
// terminal Expired and AuthFailed; it never gives up on its own, so it has no
// plain Disconnected.
enum class State { Unknown, Disconnected, Connecting, Connected, HasSession, Expired, AuthFailed };

// "StateHasSession", "StateExpired", ...; "unknown state" for Unknown.
std::string_view StateName(State state);

enum class EventType { Created, Deleted, DataChanged, ChildrenChanged, Session, NotWatching };

// "EventNodeChildrenChanged", "EventSession", ...
std::string_view EventTypeName(EventType type);

struct Event {
  EventType type = EventType::NotWatching;
  State state = State::Unknown;
  std::string path;
};

// The single event of a one-shot watch: a change of the watched node, the
// session lost with it (Session, Expired), or NotWatching when the connection
// is closed first.
class Watch {
 public:
  Event Wait();
  std::optional<Event> WaitFor(std::chrono::milliseconds timeout);

 private:
  friend class ZkConn;
  void deliver(Event event);

  std::mutex mu_;
  std::condition_variable delivered_;
  std::optional<Event> event_;
};

struct ChildrenWatch {
  std::vector<std::string> children;
  std::shared_ptr<Watch> watch;
};

class ZkConn {
 public:
  static constexpr int kSessionTimeoutMs = 3000;

  // Starts connecting to `servers` (host:port, or a host alone for port 2181)
  // and returns at once; fails when the client refuses, for example when no
  // host name resolves.
  static Result<std::shared_ptr<ZkConn>> Dial(const std::vector<std::string>& servers);

  // Closes the session. Watches still pending receive NotWatching.
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  State GetState() const;

  // Waits until the state leaves Connecting or `deadline` passes; the state then.
  State AwaitSession(std::chrono::steady_clock::time_point deadline);

  // The session's id and password as the client holds them: whoever has both
  // can take the session over (tests end a session that way).
  struct SessionKey {
    int64_t id = 0;
    std::string password;
  };
  SessionKey GetSessionKey() const;

  // Data of a node. "Invalid Path" for an empty path. On a connection whose
  // session is gone, the read goes through a new connection of the pool.
  Result<std::string> GetNode(const std::string& path);
  // Names of a node's children, in the order ZooKeeper lists them; otherwise
  // as GetNode.
  Result<std::vector<std::string>> ListChildren(const std::string& path);
  // Children and a one-shot watch on them, on this connection as it is.
  Result<ChildrenWatch> ChildrenW(const std::string& path);

 private:
  struct PendingWatch;

  ZkConn() = default;
  static void sessionWatcher(zhandle_t* handle, int type, int state, const char* path, void* context);
  static void childWatcher(zhandle_t* handle, int type, int state, const char* path, void* context);

  bool sessionGone() const;
  Result<std::shared_ptr<ZkConn>> reconnect() const;
  Result<std::string> getData(const std::string& path);
  Result<std::vector<std::string>> getChildren(const std::string& path);

  zhandle_t* handle_ = nullptr;
  std::mutex mu_;  // guards pending_; pairs with stateChanged_
  std::condition_variable stateChanged_;
  std::set<PendingWatch*> pending_;  // armed watches, owned until their event
};

// The pooled connection for `connStr` while it is usable (neither
// Disconnected, Expired nor Unknown); otherwise a new connection, which
// replaces the pool entry. Connecting gives up after the connect timeout.
Result<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connStr);

// How long a connection attempt waits for a session: ten steps of one second
// by default. Tests shorten it.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};
void SetConnectTimeout(std::chrono::milliseconds timeout);

}  // namespace agent::zookeeper

template <>
struct fmt::formatter<agent::zookeeper::Event> : fmt::formatter<std::string_view> {
  auto format(const agent::zookeeper::Event& event, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{Type:{} State:{} Path:{}}}", agent::zookeeper::EventTypeName(event.type),
                          agent::zookeeper::StateName(event.state), event.path);
  }
};
