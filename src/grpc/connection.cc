/*
 * Lends pooled gRPC connections and takes them back. A borrow first asks takeFit for a usable idle
 * connection and dials only when none is left; GrpcConn::Close later returns the connection
 * through RestoreConn or drops it. A returned connection is kept only while its address has a key
 * in grpcCache: dial creates the key, and the sweep removes it through ClearConn. The lock mu
 * guards that map and is released before a ping, a dial or the closing of a channel.
 */
#include "grpc/connection.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.h"
#include "define/counters.h"
#include "grpc/dialoptions.h"
#include "grpc/hash_ring.h"
#include "talvern/log/log.h"
#include "talvern/utils/nameservice/name_container.h"

namespace agent::grpc {

// Two separate pools, because GetOneConn lends an idle connection of any address in its own pool
// and must not meet a heartbeat one there.
GrpcCache GGrpcCache;
GrpcCache HbsGrpcCache;

namespace {

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::shared_ptr<common::metrics::GaugeVec> NewCreateGauge(const char* ns) {
  return std::make_shared<common::metrics::GaugeVec>(
      common::metrics::Opts{
          .Namespace = ns, .Subsystem = "connections", .Name = "create", .Help = "connections create nums"},
      std::vector<std::string>{"connections"});
}

}  // namespace

const std::shared_ptr<common::metrics::GaugeVec> TransferConnCreateNums = NewCreateGauge("transfer");
const std::shared_ptr<common::metrics::GaugeVec> HbsConnCreateNums = NewCreateGauge("heartbeat");

Result<> RegisterConnGauges(common::metrics::Registry& registry) {
  if (auto registered = registry.Register(TransferConnCreateNums); !registered) return registered;
  return registry.Register(HbsConnCreateNums);
}

void CountTransferConnCreated() {
  const int64_t created = ++define::TransferCreateGrpcConnections;
  TransferConnCreateNums->WithLabelValues({"TransferCreate"}).Set(static_cast<double>(created));
}

void CountHbsConnCreated() {
  const int64_t created = ++define::HbsCreateGrpcConnections;
  HbsConnCreateNums->WithLabelValues({"HbsCreate"}).Set(static_cast<double>(created));
}

const char* StateName(ConnectivityState state) {
  switch (state) {
    case ConnectivityState::kIdle: return "IDLE";
    case ConnectivityState::kConnecting: return "CONNECTING";
    case ConnectivityState::kReady: return "READY";
    case ConnectivityState::kTransientFailure: return "TRANSIENT_FAILURE";
    case ConnectivityState::kShutdown: return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

bool IsUnusable(Channel& channel) {
  // Idle and connecting channels count as usable, since a channel connects by itself at a call.
  auto state = channel.GetState();
  return state == ConnectivityState::kTransientFailure || state == ConnectivityState::kShutdown;
}

// Closing a channel is releasing it: it cannot fail, so the close errors that
// other clients report have no counterpart here.
void GrpcConn::Close() {
  // C is null after an earlier Close, because both the reset and the move below empty it.
  if (C == nullptr) return;
  if (IsUnusable(*C)) {
    C.reset();
    return;
  }
  const std::string address = addr;  // `addr` moves with the connection
  gCache->RestoreConn(std::move(*this), address);
}

void GrpcCache::RestoreConn(GrpcConn conn, const std::string& address) {
  // The parameter conn outlives this lock, so when the address has no key its channel closes with
  // mu already released.
  std::unique_lock lock(mu);
  auto list = grpcCache.find(address);
  if (list == grpcCache.end()) return;  // no key: `conn` is closed on leaving
  // timeStamp is wall-clock time for display by GetConnInfo; idleSince is on the pool's clock,
  // against which takeFit measures the idle time.
  conn.timeStamp = NowSeconds();
  conn.idleSince = clock_.Now();
  list->second.push_back(std::move(conn));
}

void GrpcCache::mallocGrpcCache(const std::string& address) {
  std::unique_lock lock(mu);
  // An existing key keeps its list, so dialling a second connection to an address does not drop
  // the idle ones.
  grpcCache.try_emplace(address);
}

void GrpcCache::ClearConn(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    std::deque<GrpcConn> closing;  // its channels close when it goes, after the lock
    {
      std::unique_lock lock(mu);
      auto list = grpcCache.find(address);
      if (list == grpcCache.end()) continue;
      closing = std::move(list->second);
      grpcCache.erase(list);
    }
  }
}

GrpcConn GrpcCache::takeIdle(const std::string* address) {
  GrpcConn taken;
  std::unique_lock lock(mu);
  // Lists are visited in address order and empty ones passed over: with nothing under a:80 and two
  // connections under b:80, a null address yields the head of b:80. RestoreConn appends at the
  // tail, so the head was given back first.
  for (auto& [key, list] : grpcCache) {
    if (list.empty() || (address != nullptr && key != *address)) continue;
    taken = std::move(list.front());
    list.pop_front();
    break;
  }
  return taken;
}

GrpcConn GrpcCache::takeFit(const std::string* address, std::chrono::steady_clock::duration callTimeout) {
  // A connection made before the TLS settings changed is not lent again.
  const auto tls = CurrentTls();
  // Each round takes one connection out of the pool and either lends it or lets it close as idle
  // leaves scope. An empty result tells the caller to dial.
  for (;;) {
    GrpcConn idle = takeIdle(address);
    if (idle.C == nullptr) return idle;
    // CurrentTls hands out the same client while the settings stay equal, so a different one marks
    // a connection made under earlier settings. If CurrentTls failed, idle connections are dropped
    // too.
    if (!tls || idle.C->tls() != *tls) {
      log::INFOF("[grpc][GetOneConn] the TLS settings changed: closing the connection to {}\n", idle.addr);
      continue;
    }
    // Exactly 30 seconds idle is not yet pinged. The ping waits for the shorter of kPingWait and
    // callTimeout, so a call timeout of 400 ms limits it to 400 ms.
    if (clock_.Now() - idle.idleSince > kPingAfterIdle) {
      // An unanswered ping leaves the channel unusable.
      (void)idle.C->Ping(std::chrono::steady_clock::now() +
                         std::min<std::chrono::steady_clock::duration>(kPingWait, callTimeout));
    }
    if (!IsUnusable(*idle.C)) return idle;
    log::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}\n", idle.addr);
  }
}

Result<GrpcConn> GrpcCache::dial(const std::string& address) {
  auto channel = Dial(address, ProxyUse::kOff);
  if (!channel) {
    log::ERRORF("[grpc][GetOneConn] new grpc connection error:{}, addr:{}\n", channel.error(), address);
    return std::unexpected(channel.error());
  }
  // The key must exist before the connection comes back, or RestoreConn would close it. This call
  // locks mu itself, so dial must run without the lock.
  mallocGrpcCache(address);
  GrpcConn conn;
  conn.C = std::move(*channel);
  conn.addr = address;
  conn.timeStamp = NowSeconds();
  conn.gCache = this;
  return conn;
}

Result<BorrowedConn> GrpcCache::GetOneConn(const std::string& requested,
                                           std::chrono::steady_clock::duration callTimeout) {
  GrpcConn idle = takeFit(nullptr, callTimeout);
  if (idle.C != nullptr) {
    if (auto state = idle.C->GetState(); state != ConnectivityState::kReady) {
      log::INFOF("[grpc][GetOneConn] status info,status:{}, addr:{}\n", StateName(state), idle.addr);
    }
    std::string existedAddr = idle.addr;
    return BorrowedConn{std::move(idle), false, std::move(existedAddr)};
  }
  auto conn = dial(requested);
  if (!conn) return std::unexpected(conn.error());
  return BorrowedConn{std::move(*conn), true, ""};
}

Result<BorrowedConn> GrpcCache::GetOneHbsConn(std::chrono::steady_clock::duration callTimeout) {
  auto addresses = GetAllServiceAddr("heartbeatns");
  if (!addresses) {
    log::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:{}\n", addresses.error());
    return std::unexpected(addresses.error());
  }
  HashRing ring;
  // The set is sorted, so the same servers are always added in the same order. That keeps the
  // choice stable, because on a shared point the later member wins.
  for (const auto& address : *addresses) ring.Add(address);
  auto chosen = ring.Get(config::Config()->ip);
  if (!chosen) {
    log::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: {}\n", chosen.error());
    return std::unexpected(chosen.error());
  }

  GrpcConn idle = takeFit(&*chosen, callTimeout);
  if (idle.C != nullptr) return BorrowedConn{std::move(idle), false, ""};
  auto conn = dial(*chosen);
  if (!conn) return std::unexpected(conn.error());
  return BorrowedConn{std::move(*conn), true, ""};
}

void GrpcCache::clearExpireConnsOnce(const std::string& shortName) {
  auto current = GetAllServiceAddr(shortName);
  if (!current) {
    log::ERRORF("[ClearExpireConns] get all transfer addrs failed: {}\n", current.error());
    return;
  }
  std::vector<std::string> expired;
  {
    std::shared_lock lock(mu);
    // A shared lock is enough for collecting. It must be released before ClearConn, which locks
    // the same mutex exclusively and would otherwise deadlock.
    for (const auto& [address, list] : grpcCache) {
      if (!current->contains(address)) expired.push_back(address);
    }
  }
  if (expired.empty()) return;
  log::INFOF("[grpc][ClearExpireConns] expire transfer nodes: [{}]\n", fmt::join(expired, " "));
  ClearConn(expired);
}

void GrpcCache::ClearExpireConns(const std::string& shortName, common::Scheduler& scheduler,
                                 std::chrono::steady_clock::duration period) {
  scheduler.Every(scheduler.Now() + period, period, [this, shortName] { clearExpireConnsOnce(shortName); });
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> nums;
  std::shared_lock lock(mu);
  for (const auto& [address, list] : grpcCache) nums[address] = static_cast<int64_t>(list.size());
  return nums;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<std::string>> info;
  std::shared_lock lock(mu);
  for (const auto& [address, list] : grpcCache) {
    for (const auto& conn : list) {
      // For an idle connection timeStamp is the moment RestoreConn took it back, not when it was
      // dialled.
      info[address].push_back(
          fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(static_cast<std::time_t>(conn.timeStamp))));
    }
  }
  return info;
}

Result<std::set<std::string>> GetAllServiceAddr(const std::string& shortName) {
  auto instances = nameservice::GetAllInstance(shortName);
  if (!instances) return std::unexpected(instances.error());
  std::set<std::string> addresses;
  for (const auto& instance : *instances) addresses.insert(fmt::format("{}:{}", instance.ip(), instance.port()));
  return addresses;
}

}  // namespace agent::grpc
