// Pools of gRPC connections to the transfer and heartbeat servers. A caller
// borrows a connection, makes one call on it and gives it back; a background
// sweep closes the idle connections of servers that left the name service.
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
#include "grpc/channel.h"

namespace agent::grpc {

class GrpcCache;

// One pooled connection: at any moment either in one idle list of its pool or
// lent to one caller. Move-only, so that it cannot be lent twice.
struct GrpcConn {
  std::shared_ptr<Channel> C;          // null once given back or closed
  std::string addr;                    // "ip:port" it was dialled with
  int64_t timeStamp = 0;               // Unix seconds: creation, renewed when given back
  GrpcCache* gCache = nullptr;         // the pool it is given back to

  GrpcConn() = default;
  GrpcConn(GrpcConn&&) = default;
  GrpcConn& operator=(GrpcConn&&) = default;
  GrpcConn(const GrpcConn&) = delete;
  GrpcConn& operator=(const GrpcConn&) = delete;

  // Gives the connection back to its pool, or closes it when it is unusable.
  // A second call does nothing.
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

class GrpcCache {
 public:
  // Transfer pool: any idle connection is reused first, whatever its address;
  // `requested` is dialled only when no connection is idle.
  Result<BorrowedConn> GetOneConn(const std::string& requested);

  // Heartbeat pool: the server that the hash ring over all heartbeat servers
  // assigns to this agent's IP; only its idle connections are reused.
  Result<BorrowedConn> GetOneHbsConn();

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
  // Takes the head of `address`'s list (any address when empty); the
  // connection's C is null when none is idle.
  GrpcConn takeIdle(const std::string* address);
  // Drops a taken connection that went bad while idle (logged); true if dropped.
  static bool dropIfUnusable(GrpcConn& conn);
  Result<GrpcConn> dial(const std::string& address);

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
