#include "talvern/utils/zookeeper/zk_conn.h"

#include <zookeeper/zookeeper.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/ranges.h>

#include "talvern/log/log.h"

namespace agent::zookeeper {

// An armed child watch: the context the C client hands back to childWatcher.
struct ZkConn::PendingWatch {
  ZkConn* conn;
  std::shared_ptr<Watch> watch;
};

namespace {

constexpr int kDefaultPort = 2181;

std::atomic<std::chrono::milliseconds> connectTimeout{kConnectTimeout};

// The ZooKeeper client's C constants are variables, so no switch.
State FromClientState(int state) {
  // 0 and NOTCONNECTED: a new handle before its first connection. The
  // client never gives up on its own, so it has no plain Disconnected state.
  if (state == 0 || state == ZOO_NOTCONNECTED_STATE || state == ZOO_CONNECTING_STATE ||
      state == ZOO_ASSOCIATING_STATE) {
    return State::Connecting;
  }
  if (state == ZOO_CONNECTED_STATE) return State::HasSession;
  if (state == ZOO_READONLY_STATE) return State::Connected;
  if (state == ZOO_EXPIRED_SESSION_STATE) return State::Expired;
  if (state == ZOO_AUTH_FAILED_STATE) return State::AuthFailed;
  return State::Unknown;
}

EventType FromClientEvent(int type) {
  if (type == ZOO_CREATED_EVENT) return EventType::Created;
  if (type == ZOO_DELETED_EVENT) return EventType::Deleted;
  if (type == ZOO_CHANGED_EVENT) return EventType::DataChanged;
  if (type == ZOO_CHILD_EVENT) return EventType::ChildrenChanged;
  if (type == ZOO_SESSION_EVENT) return EventType::Session;
  return EventType::NotWatching;
}

// The client logs every retry to stderr by default.
void QuietClientLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (FILE* devNull = std::fopen("/dev/null", "we")) zoo_set_log_stream(devNull);
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  });
}

// The host list of the C client, which insists on a port in every entry.
std::string ClientHosts(const std::vector<std::string>& servers) {
  std::string hosts;
  for (const auto& server : servers) {
    if (!hosts.empty()) hosts += ',';
    hosts += server;
    if (server.find(':') == std::string::npos) hosts += fmt::format(":{}", kDefaultPort);
  }
  return hosts;
}

std::vector<std::string> SplitServers(const std::string& connStr) {
  std::vector<std::string> servers;
  size_t start = 0;
  for (size_t comma; (comma = connStr.find(',', start)) != std::string::npos; start = comma + 1) {
    servers.push_back(connStr.substr(start, comma - start));
  }
  servers.push_back(connStr.substr(start));
  return servers;
}

// Never destroyed: tasks may still use connections while the process exits.
struct Pool {
  std::mutex ZkConnPoolMu;  // held for lookups and stores only, never while connecting
  std::map<std::string, std::shared_ptr<ZkConn>> conns;
};

Pool& ZkConnPool() {
  static auto* pool = new Pool;
  return *pool;
}

void store(const std::string& connStr, std::shared_ptr<ZkConn> conn) {
  Pool& pool = ZkConnPool();
  std::shared_ptr<ZkConn> replaced;
  {
    std::lock_guard lock(pool.ZkConnPoolMu);
    replaced = std::exchange(pool.conns[connStr], std::move(conn));
  }
  // `replaced` closes its session (if no one else holds it) outside the lock.
}

Result<std::shared_ptr<ZkConn>> initZkConn(const std::string& connStr) {
  if (connStr.empty()) {
    log::ERROR("connect zk server failed:connection string is empty");
    return Fail("connection string is empty");
  }
  auto servers = SplitServers(connStr);
  std::string list = fmt::format("[{}]", fmt::join(servers, " "));
  auto conn = ZkConn::Dial(servers);
  if (!conn) {
    log::ERRORF("connect zk server[\"{}\"] failed:{}", list, conn.error());
    return conn;
  }
  // The client keeps retrying unreachable servers without a word: the wait
  // has its own end.
  State state = (*conn)->AwaitSession(std::chrono::steady_clock::now() + connectTimeout.load());
  if (state == State::Connected || state == State::HasSession) {
    store(connStr, *conn);
    return conn;
  }
  if (state == State::Connecting) {
    conn->reset();
    log::ERRORF("connect zk server:[\"{}\"] timeout 10s", list);
    return Fail(fmt::format("connect zk server[\"{}\"] timeout 10s", list));
  }
  std::string error = state == State::Disconnected
                          ? fmt::format("connect zk server[\"{}\"] failed", list)
                          : fmt::format("connect zk server:[\"{}\"] failed, state [\"{}\"]", list, StateName(state));
  log::ERROR(error);
  return Fail(error);
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::Disconnected: return "StateDisconnected";
    case State::Connecting: return "StateConnecting";
    case State::Connected: return "StateConnected";
    case State::HasSession: return "StateHasSession";
    case State::Expired: return "StateExpired";
    case State::AuthFailed: return "StateAuthFailed";
    case State::Unknown: break;
  }
  return "unknown state";
}

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::Created: return "EventNodeCreated";
    case EventType::Deleted: return "EventNodeDeleted";
    case EventType::DataChanged: return "EventNodeDataChanged";
    case EventType::ChildrenChanged: return "EventNodeChildrenChanged";
    case EventType::Session: return "EventSession";
    case EventType::NotWatching: break;
  }
  return "EventNotWatching";
}

Event Watch::Wait() {
  std::unique_lock lock(mu_);
  delivered_.wait(lock, [this] { return event_.has_value(); });
  return *event_;
}

std::optional<Event> Watch::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  delivered_.wait_for(lock, timeout, [this] { return event_.has_value(); });
  return event_;
}

void Watch::deliver(Event event) {
  {
    std::lock_guard lock(mu_);
    event_ = std::move(event);
  }
  delivered_.notify_all();
}

Result<std::shared_ptr<ZkConn>> ZkConn::Dial(const std::vector<std::string>& servers) {
  QuietClientLog();
  std::shared_ptr<ZkConn> conn(new ZkConn);
  errno = 0;
  conn->handle_ =
      zookeeper_init(ClientHosts(servers).c_str(), &ZkConn::sessionWatcher, kSessionTimeoutMs, nullptr, conn.get(), 0);
  if (conn->handle_ == nullptr) {
    if (errno == 0) return Fail("zookeeper_init failed");
    char text[256];
    return Fail(strerror_r(errno, text, sizeof text));  // the errno text alone, as the log line shows it
  }
  return conn;
}

ZkConn::~ZkConn() {
  // Called outside the client's threads (no callback holds a ZkConn), so the
  // close waits for them and no watcher runs afterwards.
  if (handle_ != nullptr) zookeeper_close(handle_);
  // The client drops armed watchers on close without calling them.
  for (PendingWatch* pending : pending_) {
    pending->watch->deliver(Event{EventType::NotWatching, State::Disconnected, ""});
    delete pending;
  }
}

State ZkConn::GetState() const { return FromClientState(zoo_state(handle_)); }

ZkConn::SessionKey ZkConn::GetSessionKey() const {
  const clientid_t* client = zoo_client_id(handle_);
  return {client->client_id, std::string(client->passwd, sizeof client->passwd)};
}

State ZkConn::AwaitSession(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  stateChanged_.wait_until(lock, deadline, [this] { return GetState() != State::Connecting; });
  return GetState();
}

void ZkConn::sessionWatcher(zhandle_t*, int type, int, const char*, void* context) {
  if (type != ZOO_SESSION_EVENT) return;
  auto* conn = static_cast<ZkConn*>(context);
  { std::lock_guard lock(conn->mu_); }  // a waiter is either before its check or asleep
  conn->stateChanged_.notify_all();
}

void ZkConn::childWatcher(zhandle_t*, int type, int state, const char* path, void* context) {
  // A per-call watcher also hears about the connection: while the session
  // lives the client keeps the watch and re-arms it after a reconnect.
  if (type == ZOO_SESSION_EVENT && state != ZOO_EXPIRED_SESSION_STATE && state != ZOO_AUTH_FAILED_STATE) return;
  auto* pending = static_cast<PendingWatch*>(context);
  {
    std::lock_guard lock(pending->conn->mu_);
    pending->conn->pending_.erase(pending);
  }
  pending->watch->deliver(Event{FromClientEvent(type), FromClientState(state), path != nullptr ? path : ""});
  delete pending;
}

// The C client never recovers an expired session by itself.
bool ZkConn::sessionGone() const {
  State state = GetState();
  return state == State::Disconnected || state == State::Expired;
}

Result<std::shared_ptr<ZkConn>> ZkConn::reconnect() const {
  std::optional<std::string> connStr;
  {
    Pool& pool = ZkConnPool();
    std::lock_guard lock(pool.ZkConnPoolMu);
    for (const auto& [key, conn] : pool.conns) {
      if (conn.get() == this) connStr = key;
    }
  }
  if (!connStr) return Fail("get connstr fail, conn is Invalid");
  return GetZkInstance(*connStr);
}

Result<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return Fail("Invalid Path");
  if (!sessionGone()) return getData(path);
  auto fresh = reconnect();
  if (!fresh) return std::unexpected(fresh.error());
  return (*fresh)->getData(path);
}

Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return Fail("Invalid Path");
  if (!sessionGone()) return getChildren(path);
  auto fresh = reconnect();
  if (!fresh) return std::unexpected(fresh.error());
  return (*fresh)->getChildren(path);
}

Result<std::string> ZkConn::getData(const std::string& path) {
  std::string data(1024, '\0');
  for (;;) {
    int length = static_cast<int>(data.size());
    struct Stat stat {};
    int rc = zoo_get(handle_, path.c_str(), 0, data.data(), &length, &stat);
    if (rc != ZOK) return Fail(zerror(rc));
    if (stat.dataLength > static_cast<int>(data.size())) {  // did not fit: again with room for all
      data.resize(stat.dataLength);
      continue;
    }
    data.resize(length > 0 ? length : 0);  // -1 for a node without data
    return data;
  }
}

namespace {
std::vector<std::string> TakeStrings(String_vector& strings) {
  std::vector<std::string> out(strings.data, strings.data + strings.count);
  deallocate_String_vector(&strings);
  return out;
}
}  // namespace

Result<std::vector<std::string>> ZkConn::getChildren(const std::string& path) {
  String_vector children{};
  int rc = zoo_get_children(handle_, path.c_str(), 0, &children);
  if (rc != ZOK) return Fail(zerror(rc));
  return TakeStrings(children);
}

Result<ChildrenWatch> ZkConn::ChildrenW(const std::string& path) {
  auto watch = std::make_shared<Watch>();
  // Registered before the call: the event may come before the call returns.
  auto* pending = new PendingWatch{this, watch};
  {
    std::lock_guard lock(mu_);
    pending_.insert(pending);
  }
  String_vector children{};
  int rc = zoo_wget_children(handle_, path.c_str(), &ZkConn::childWatcher, pending, &children);
  if (rc != ZOK) {  // the client arms no watch for a failed call
    {
      std::lock_guard lock(mu_);
      pending_.erase(pending);
    }
    delete pending;
    return Fail(zerror(rc));
  }
  return ChildrenWatch{TakeStrings(children), std::move(watch)};
}

Result<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connStr) {
  {
    Pool& pool = ZkConnPool();
    std::lock_guard lock(pool.ZkConnPoolMu);
    auto found = pool.conns.find(connStr);
    if (found != pool.conns.end()) {
      State state = found->second->GetState();
      if (state != State::Disconnected && state != State::Expired && state != State::Unknown) return found->second;
    }
  }
  return initZkConn(connStr);
}

void SetConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout.store(timeout); }

}  // namespace agent::zookeeper
