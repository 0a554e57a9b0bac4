// Pools of gRPC connections to the transfer and heartbeat servers. A caller
// borrows a connection, makes one call on it and gives it back; a background
// sweep closes the idle connections of servers that left the name service.
// A connection that sat idle for a while is pinged before it is lent, and one
// whose call went unanswered (deadline, connection lost) is closed, not given
// back: a server host that vanished costs at most one ping wait or one call.
//
//   auto borrowed = GGrpcCache.GetOneConn(addr);
//   if (!borrowed) return ...;
//   GiveBackOnExit giveBack(borrowed->conn);
//   ... one call on borrowed->conn.C ...
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/metrics.h"
#include "common/scheduler.h"
#include "common/task.h"
#include "grpc/channel.h"

namespace agent::grpc {

class GrpcCache;

// One pooled connection: at any moment either in one idle list of its pool or
// lent to one caller. Move-only, so that it cannot be lent twice.
struct GrpcConn {
  std::shared_ptr<Channel> C;                         // null once given back or closed
  std::string addr;                                   // "ip:port" it was dialled with
  int64_t timeStamp = 0;                              // Unix seconds: creation, renewed when given back
  GrpcCache* gCache = nullptr;                        // the pool it is given back to
  std::chrono::steady_clock::time_point idleSince{};  // when it was given back, on its pool's clock

  GrpcConn() = default;
  GrpcConn(GrpcConn&&) = default;
  GrpcConn& operator=(GrpcConn&&) = default;
  GrpcConn(const GrpcConn&) = delete;
  GrpcConn& operator=(const GrpcConn&) = delete;

  // Gives the connection back to its pool, or closes it when it is unusable
  // (which includes a call that went unanswered on it). A second call does
  // nothing.
  void Close();
};

// Gives a borrowed connection back when the borrower's scope ends, on every path.
class GiveBackOnExit {
 public:
  explicit GiveBackOnExit(GrpcConn& conn) : conn_(conn) {}
  ~GiveBackOnExit() { conn_.Close(); }
  GiveBackOnExit(const GiveBackOnExit&) = delete;
  GiveBackOnExit& operator=(const GiveBackOnExit&) = delete;

 private:
  GrpcConn& conn_;
};

// What a borrow hands out.
struct BorrowedConn {
  GrpcConn conn;
  bool isNewCreated = false;
  // The address of a reused connection (it may differ from the requested
  // one); "" for a new connection.
  std::string existedAddr;
};

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
const char* StateName(ConnectivityState state);

// TransientFailure or Shutdown; read without triggering a connection attempt.
bool IsUnusable(Channel& channel);

inline constexpr std::chrono::seconds kClearExpirePeriod{1800};

// An idle connection is pinged before it is lent once it has been idle longer
// than this: the kernel's keep-alive (channel.cc) finds a dead peer only after
// about a minute of silence. A ping always comes before a call on the same
// connection, which gRPC servers allow (pings without calls between them
// count against the client).
inline constexpr std::chrono::seconds kPingAfterIdle{30};
// How long a borrow waits for the ping's answer (never longer than the
// caller's call time-out); a connection that does not answer is closed.
inline constexpr std::chrono::milliseconds kPingWait{1000};

class GrpcCache {
 public:
  // `clock` tells how long a connection has been idle.
  explicit GrpcCache(common::TickClock& clock = common::SteadyClock()) : clock_(clock) {}

  // Transfer pool: any idle connection is reused first, whatever its address;
  // `requested` is dialled only when no connection is idle. A connection idle
  // longer than kPingAfterIdle is pinged first (waiting kPingWait, or
  // `callTimeout` when shorter); one that is unusable or does not answer is
  // closed and the borrow goes on with the next idle one.
  Result<BorrowedConn> GetOneConn(const std::string& requested,
                                  std::chrono::steady_clock::duration callTimeout = kPingWait);

  // Heartbeat pool: the server that the hash ring over all heartbeat servers
  // assigns to this agent's IP; only its idle connections are reused, checked
  // as above.
  Result<BorrowedConn> GetOneHbsConn(std::chrono::steady_clock::duration callTimeout = kPingWait);

  // Pools `conn` at the tail of `address`'s list when the address has a key,
  // otherwise closes it.
  void RestoreConn(GrpcConn conn, const std::string& address);

  // Removes each address's key and closes its idle connections. Lent ones are
  // closed when given back (unless the key was created again meanwhile).
  void ClearConn(const std::vector<std::string>& addresses);

  // Schedules the sweep on `scheduler`: every `period` (the first one period
  // after now) it closes the idle connections of addresses that `shortName`
  // no longer lists.
  void ClearExpireConns(const std::string& shortName, common::Scheduler& scheduler = common::Periodic(),
                        std::chrono::steady_clock::duration period = kClearExpirePeriod);
  // One sweep.
  void clearExpireConnsOnce(const std::string& shortName);

  // Address -> number of idle connections, for every key (0 for an empty list).
  std::map<std::string, int64_t> GetConnNums() const;
  // Address -> local times ("2024-03-05 17:04:09") of its idle connections,
  // in list order; addresses without idle connections are absent.
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

  // Makes sure `address` has a key; only an address with a key takes
  // connections back.
  void mallocGrpcCache(const std::string& address);

 private:
  // Takes the head of `address`'s list (any address when null); the
  // connection's C is null when none is idle.
  GrpcConn takeIdle(const std::string* address);
  // Takes idle connections as takeIdle does until one is fit to lend: those
  // idle for long are pinged, those unusable are closed (logged).
  GrpcConn takeFit(const std::string* address, std::chrono::steady_clock::duration callTimeout);
  Result<GrpcConn> dial(const std::string& address);

  common::TickClock& clock_;
  mutable std::shared_mutex mu;
  std::map<std::string, std::deque<GrpcConn>> grpcCache;
};

// The process-wide pools of the transfer and the heartbeat servers.
extern GrpcCache GGrpcCache;
extern GrpcCache HbsGrpcCache;

// Every instance of `shortName` in the name service as "ip:port".
Result<std::set<std::string>> GetAllServiceAddr(const std::string& shortName);

// Gauges of the connections dialled since start: label "connections" with
// value "TransferCreate" / "HbsCreate". Registered by the statistics module
// through RegisterConnGauges.
extern const std::shared_ptr<common::metrics::GaugeVec> TransferConnCreateNums;
extern const std::shared_ptr<common::metrics::GaugeVec> HbsConnCreateNums;
Result<> RegisterConnGauges(common::metrics::Registry& registry);

// Creation accounting of a borrow that returned a new connection: the
// process-wide counter, then its gauge.
void CountTransferConnCreated();
void CountHbsConnCreated();

}  // namespace agent::grpc
