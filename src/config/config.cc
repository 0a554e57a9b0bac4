/*
 * Maps the agent's JSON configuration onto GlobalConfig and keeps the record that other code reads
 * through Config(). A load goes from LoadConfig to ReloadConfig and ReadConfig, which parses and
 * checks the text before anything shared changes. The file's record and the run-time settings are
 * then merged by Overlay, and the result is published as a new immutable object. Run-time writers
 * and UpdateConfig change one of the two inputs under the same mutex and publish again, while
 * SetConfig replaces both. The path of the loaded file sits apart, behind a mutex of its own.
 */
#include "config/config.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/console.h"
#include "common/file.h"
#include "common/json_decode.h"
#include "config/ipcheck.h"

namespace agent::config {

// The keys of the configuration file, in record order. They must stay in this
// namespace so that the JSON decoder finds them.

template <class V>
void Fields(V& v, PluginConfig& c) {
  // Each string is the key in the JSON text, so renaming one changes which files are understood,
  // while renaming the member alone does not.
  v("dir", c.dir);
  v("wget", c.wget);
}

template <class V>
void Fields(V& v, HeartbeatConfig& c) {
  v("addr", c.addr);
  v("ns", c.ns);
  v("enabled", c.enabled);
  v("interval", c.interval);
  v("timeout", c.timeout);
  v("alive_interval", c.alive_interval);
}

template <class V>
void Fields(V& v, TransferConfig& c) {
  v("addr", c.addr);
  v("ns", c.ns);
  v("gray", c.gray);
  v("enabled", c.enabled);
  v("interval", c.interval);
  v("timeout", c.timeout);
  // ConfigJson erases this key by its name; rename it in both places or the view would show the
  // token.
  v("token", c.token);
}

template <class V>
void Fields(V& v, IntervalConfig& c) {
  v("cpu", c.cpu);
  v("net", c.net);
  v("mem", c.mem);
  v("load", c.load);
  v("diskio", c.diskio);
  v("agent", c.agent);
}

template <class V>
void Fields(V& v, LogConfig& c) {
  v("logdir", c.logdir);
  v("logprefix", c.logprefix);
  v("logsuffix", c.logsuffix);
  v("logsize", c.logsize);
  v("logtotalsize", c.logtotalsize);
  v("loglevel", c.loglevel);
  v("logretention", c.logretention);
}

template <class V>
void Fields(V& v, LimitConfig& c) {
  v("cpu_disable", c.cpu_disable);
  v("memory_disable", c.memory_disable);
  v("cpu", c.cpu);
  v("memory", c.memory);
}

template <class V>
void Fields(V& v, BlackWhiteList& c) {
  v("whitelist", c.whitelist);
  v("blacklist", c.blacklist);
}

template <class V>
void Fields(V& v, DiskStatsConfig& c) {
  v("deviceName", c.deviceName);
}

template <class V>
void Fields(V& v, FileSysConfig& c) {
  v("fileSystem", c.fileSystem);
  v("mountDevice", c.mountDevice);
  v("mountPoint", c.mountPoint);
}

template <class V>
void Fields(V& v, CollectorConfig& c) {
  v("ifaceprefix", c.ifaceprefix);
  v("diskstats", c.diskstats);
  v("filesys", c.filesys);
}

template <class V>
void Fields(V& v, HttpConfig& c) {
  v("enabled", c.enabled);
  v("listen_port", c.listen_port);
  v("max_body_bytes", c.max_body_bytes);
}

template <class V>
void Fields(V& v, PackageConfig& c) {
  v("size", c.size);
  v("frequency", c.frequency);
  v("queuelen", c.queuelen);
}

template <class V>
void Fields(V& v, ResenderConfig& c) {
  v("enabled", c.enabled);
  v("splittime", c.splittime);
  v("retentiontime", c.retentiontime);
  v("datadir", c.datadir);
  v("datadirgray", c.datadirgray);
  v("max_bytes", c.max_bytes);
  v("sync", c.sync);
}

template <class V>
void Fields(V& v, TlsConfig& c) {
  v("enabled", c.enabled);
  v("ca_file", c.ca_file);
  v("cert_file", c.cert_file);
  v("key_file", c.key_file);
  v("server_name", c.server_name);
}

template <class V>
void Fields(V& v, GlobalConfig& c) {
  v("ip", c.ip);
  v("zk", c.zk);
  v("plugin", c.plugin);
  v("heartbeat", c.heartbeat);
  v("transfer", c.transfer);
  v("interval", c.interval);
  v("log", c.log);
  v("limit", c.limit);
  v("collector", c.collector);
  v("http", c.http);
  v("package", c.package);
  v("resend", c.resend);
  v("tls", c.tls);
}

namespace {

// The file's record, the run-time settings and the merged record that
// Config() hands out, behind one mutex held only to copy or swap pointers and
// to merge (GCC 12's std::atomic<std::shared_ptr> unlocks a load with relaxed
// ordering, a data race that ThreadSanitizer reports).
struct CurrentRecord {
  std::mutex mu;
  // What the file says, including UpdateConfig's edits but without run-time values. It starts as
  // an empty record so that a merge before the first load has something to read.
  std::shared_ptr<const GlobalConfig> file = std::make_shared<const GlobalConfig>();
  RuntimeSettings runtime;
  // Derived from `file` and `runtime`. It is replaced whole and not edited in place, so a snapshot
  // that a reader still holds does not change.
  std::shared_ptr<const GlobalConfig> record = std::make_shared<const GlobalConfig>();
};

// Never destroyed: detached tasks may still read it while the process exits.
CurrentRecord& Current() {
  static auto* current = new CurrentRecord;
  return *current;
}

// Publishes the merged record; `current.mu` is held.
void Publish(CurrentRecord& current) {
  // Overlay may also drop entries from `runtime`, so the lock protects more here than the pointer
  // swap.
  current.record = std::make_shared<const GlobalConfig>(Overlay(*current.file, current.runtime));
}

// Changes the run-time settings, given the file's record, and publishes.
void UpdateRuntime(const std::function<void(RuntimeSettings&, const GlobalConfig& file)>& change) {
  auto& current = Current();
  std::lock_guard lock(current.mu);
  // `change` runs with the mutex held, and the mutex is not recursive: calling Config() or another
  // writer from inside it would deadlock.
  change(current.runtime, *current.file);
  Publish(current);
}

// A pinned value gives way once the file's value is no longer the one it was set over.
template <class T>
void LayOver(std::optional<Pinned<T>>& pinned, T& field) {
  // On entry `field` still holds the file's value. With 7 in the file and a pin of {10, 7}, the
  // field becomes 10. If the file is edited to 5, the pin is dropped and 5 stays; going back to 7
  // then gives 7.
  if (!pinned) return;
  if (field != pinned->fileValue) {
    pinned.reset();
    return;
  }
  field = pinned->value;
}

struct LoadedPath {
  std::mutex mu;
  std::string path;
};

LoadedPath& Loaded() {
  static LoadedPath loaded;
  return loaded;
}

// Values that the receive queue cannot work with.
Result<> CheckConfig(const GlobalConfig& record) {
  if (record.package.frequency <= 0) {
    return Fail(fmt::format("package.frequency must be positive, got {}", record.package.frequency));
  }
  // Zero passes, since it selects the default limit.
  if (record.http.max_body_bytes < 0) {
    return Fail(fmt::format("http.max_body_bytes must not be negative, got {}", record.http.max_body_bytes));
  }
  if (record.package.queuelen < 0) {
    return Fail(fmt::format("package.queuelen must not be negative, got {}", record.package.queuelen));
  }
  if (record.tls.enabled) {
    // Building a client is itself the check, and the client is thrown away. An unusable
    // certificate or key file thus fails the load instead of a later connection. With TLS off the
    // paths are not looked at.
    if (auto tls = TlsClientFor(record.tls); !tls) return std::unexpected(tls.error());
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const common::tls::Client>> TlsClientFor(const TlsConfig& tls) {
  // The initialisers are matched by position to caFile, certFile, keyFile and serverName. All four
  // are strings, so a swapped pair would still compile.
  return common::tls::Client::Create({tls.ca_file, tls.cert_file, tls.key_file, tls.server_name});
}

GlobalConfig Overlay(const GlobalConfig& file, RuntimeSettings& runtime) {
  GlobalConfig merged = file;
  // Unlike the pinned values, the run-time ip is not erased when the file's ip wins, so it can
  // apply again after a later reload.
  if (runtime.ip && !IpConfigured(file.ip)) merged.ip = *runtime.ip;
  LayOver(runtime.zk, merged.zk);
  LayOver(runtime.transferNs, merged.transfer.ns);
  LayOver(runtime.logRetention, merged.log.logretention);
  return merged;
}

void SetResolvedIp(const std::string& ip) {
  UpdateRuntime([&](RuntimeSettings& runtime, const GlobalConfig&) { runtime.ip = ip; });
}

void SetZk(const std::string& zk) {
  // The file's present value is stored beside the new one, so the publish that follows finds them
  // equal and applies the pin at once.
  UpdateRuntime([&](RuntimeSettings& runtime, const GlobalConfig& file) { runtime.zk = {zk, file.zk}; });
}

void SetTransferNs(const std::string& ns) {
  UpdateRuntime([&](RuntimeSettings& runtime, const GlobalConfig& file) {
    runtime.transferNs = {ns, file.transfer.ns};
  });
}

void RaiseLogRetention(int64_t atLeast) {
  UpdateRuntime([&](RuntimeSettings& runtime, const GlobalConfig& file) {
    // A pin that is still here matches the file, because each publish drops outdated ones, so its
    // value is the one in force. With 7 in the file, raising to 10 pins {10, 7}, a later 8 changes
    // nothing, and 12 pins {12, 7}.
    const int64_t now = runtime.logRetention ? runtime.logRetention->value : file.log.logretention;
    if (now < atLeast) runtime.logRetention = {atLeast, file.log.logretention};
  });
}

// Returns a shared reference that outlives the next publish. Code that needs several values to
// agree should read them from one snapshot, not from repeated calls.
std::shared_ptr<const GlobalConfig> Config() {
  auto& current = Current();
  std::lock_guard lock(current.mu);
  return current.record;
}

void UpdateConfig(const std::function<void(GlobalConfig&)>& change) {
  auto& current = Current();
  std::lock_guard lock(current.mu);  // updates and reloads take turns: none is lost
  // Copies the file's record, not the merged one; otherwise run-time values would turn into file
  // values. If `change` throws, only this copy is lost.
  auto next = std::make_shared<GlobalConfig>(*current.file);
  change(*next);
  current.file = std::move(next);
  Publish(current);
}

void SetConfig(GlobalConfig record) {
  auto next = std::make_shared<const GlobalConfig>(std::move(record));
  auto& current = Current();
  std::lock_guard lock(current.mu);
  // Both pointers share one object: with no run-time settings a merge would yield the same values.
  current.file = next;
  current.runtime = {};
  current.record = std::move(next);
}

std::string ConfigFile() {
  auto& loaded = Loaded();
  std::lock_guard lock(loaded.mu);
  return loaded.path;
}

Result<GlobalConfig> ParseConfig(std::string_view text) {
  auto record = common::DecodeJson<GlobalConfig>(text);
  if (!record) return Fail(std::move(record.error().text));
  return std::move(*record);
}

void LoadConfig(const std::string& path, bool announce) {
  if (path.empty()) console::Fatalln("[ERROR][config][LoadConfig] use -c to specify configuration file");
  if (!common::file::IsExist(path)) {
    console::Fatalln("[ERROR][config][LoadConfig] config file:", path,
                     "is not existent. maybe you need `mv cfg.example.json cfg.json`");
  }
  {
    // The block releases this lock before the reload starts. ReloadConfig does not store its path,
    // so only LoadConfig changes what ConfigFile returns.
    auto& loaded = Loaded();
    std::lock_guard lock(loaded.mu);
    loaded.path = path;
  }
  if (auto loaded = ReloadConfig(path, announce); !loaded)
    console::Fatalln("[ERROR][config][LoadConfig]", loaded.error());
}

Result<GlobalConfig> ReadConfig(const std::string& path) {
  auto text = common::file::ToString(path);
  if (!text) return Fail(fmt::format("read config file: {} fail: {}", path, text.error()));
  auto record = ParseConfig(*text);
  if (!record) return Fail(fmt::format("parse config file: {} fail: {}", path, record.error()));
  if (auto checked = CheckConfig(*record); !checked) {
    return Fail(fmt::format("check config file: {} fail: {}", path, checked.error()));
  }
  return record;
}

Result<> ReloadConfig(const std::string& path, bool announce) {
  // Reading, parsing and checking happen before the lock is taken, so readers of the current
  // record do not wait for the disk.
  auto record = ReadConfig(path);
  if (!record) return std::unexpected(record.error());
  {
    auto next = std::make_shared<const GlobalConfig>(std::move(*record));
    auto& current = Current();
    std::lock_guard lock(current.mu);
    if (!current.runtime.ip && IpConfigured(current.record->ip)) current.runtime.ip = current.record->ip;
    current.file = std::move(next);
    Publish(current);
  }
  if (announce) console::Println("[INFO][config][LoadConfig] read config file:", path, "success");
  return {};
}

std::string ConfigJson(const GlobalConfig& record) {
  // Fields written at run time (for example from an HTTP query) may hold bytes
  // that are not UTF-8; they are replaced rather than failing the view.
  auto json = common::EncodeJson(record);
  json["transfer"].erase("token");  // a secret: the view never shows it
  // The -1 keeps the output on one line, and `false` leaves valid non-ASCII text unescaped.
  return json.dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

}  // namespace agent::config
