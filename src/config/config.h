// The configuration record, its loading from the JSON file, and the current
// record that every task reads.
//
// The current record is immutable once published: readers take a snapshot with
// Config() and never see a change in the middle of a text. It is the file's
// record with the run-time settings laid over it (below): what the agent
// learned or was told while running survives a reload, and a reload only
// replaces what the file says.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/tls.h"

namespace agent::config {

struct PluginConfig {
  std::string dir;
  std::string wget;
};

struct HeartbeatConfig {
  std::string addr;
  std::string ns;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  int64_t alive_interval = 0;
};

struct TransferConfig {
  std::string addr;
  std::string ns;
  std::string gray;
  bool enabled = false;
  int64_t interval = 0;
  int64_t timeout = 0;
  // Overrides the built-in token of the agent's own requests when not empty.
  // Never shown by ConfigJson.
  std::string token;
};

struct IntervalConfig {
  int64_t cpu = 0;
  int64_t net = 0;
  int64_t mem = 0;
  int64_t load = 0;
  int64_t diskio = 0;
  int64_t agent = 0;
};

struct LogConfig {
  std::string logdir;
  std::string logprefix;
  std::string logsuffix;
  int64_t logsize = 0;
  int64_t logtotalsize = 0;
  std::string loglevel;
  int64_t logretention = 0;
};

struct LimitConfig {
  bool cpu_disable = false;
  bool memory_disable = false;
  double cpu = 0;
  int32_t memory = 0;
};

struct BlackWhiteList {
  std::vector<std::string> whitelist;
  std::vector<std::string> blacklist;
};

struct DiskStatsConfig {
  BlackWhiteList deviceName;
};

struct FileSysConfig {
  BlackWhiteList fileSystem;
  BlackWhiteList mountDevice;
  BlackWhiteList mountPoint;
};

struct CollectorConfig {
  std::vector<std::string> ifaceprefix;
  DiskStatsConfig diskstats;
  FileSysConfig filesys;
};

struct HttpConfig {
  bool enabled = false;
  int64_t listen_port = 0;
  // Largest request body the listeners read; 0 keeps the default (4 MiB).
  int64_t max_body_bytes = 0;
};

struct PackageConfig {
  int64_t size = 0;
  int64_t frequency = 0;
  int64_t queuelen = 0;
};

struct ResenderConfig {
  bool enabled = false;
  int64_t splittime = 0;
  int64_t retentiontime = 0;
  std::string datadir;
  std::string datadirgray;
  // The most bytes one spool directory holds; the oldest files go first. 0: no bound.
  int64_t max_bytes = 0;
  // The journal of values in memory is synced to the disk at most this often,
  // in seconds (against a power loss); 0: never (a killed process still
  // leaves what it wrote to the kernel).
  int64_t sync = 0;
};

// TLS to the transfer, gray and heartbeat servers; off, they are spoken to in
// plain text. Checked at load when enabled (TlsClientFor).
struct TlsConfig {
  bool enabled = false;
  std::string ca_file;    // "" for the system's CA bundle; also verifies https:// script downloads
  std::string cert_file;  // client certificate for servers that ask for one, with key_file
  std::string key_file;
  std::string server_name;  // the name the servers' certificates carry; "" for the address dialled
  bool operator==(const TlsConfig&) const = default;
};

// An absent section holds zero values.
struct GlobalConfig {
  std::string ip;
  std::string zk;
  PluginConfig plugin;
  HeartbeatConfig heartbeat;
  TransferConfig transfer;
  IntervalConfig interval;
  LogConfig log;
  LimitConfig limit;
  CollectorConfig collector;
  HttpConfig http;
  PackageConfig package;
  ResenderConfig resend;
  TlsConfig tls;
};

// The CA bundle that verifies https:// downloads (plugin.wget): tls.ca_file
// while TLS is on, else "" (the system's).
inline std::string DownloadCaFile(const GlobalConfig& record) {
  return record.tls.enabled ? record.tls.ca_file : std::string();
}

// The TLS client of `tls` (enabled), its files loaded; the error names the
// file that cannot be used.
Result<std::shared_ptr<const common::tls::Client>> TlsClientFor(const TlsConfig& tls);

// ---- Run-time settings ----
//
// Values that the agent learns or is told while running, kept beside the
// file's record and laid over it by every load and reload. A run-time value
// gives way when the file now names a value of its own:
// - ip (the address resolved at start and once more later): applies while
//   the file's ip names no address (IpConfigured in ipcheck.h, the test that
//   start-up uses to decide on resolving); a file ip that names one wins. The
//   resolved address is kept all the same, so a file whose ip is emptied
//   again falls back to it. An agent that never resolved (its file named an
//   address at start) keeps the address it used when a reload empties the
//   file's ip: no value ever leaves without its host's address.
// - zk ("/debug/zk"), transfer.ns ("/debug/transfer"), log.logretention
//   (raised by the log cleanup): the file always names these, so the run-time
//   value stays while the file's value is the one it had when the run-time
//   value was set; once an operator edits it, the file wins and the run-time
//   value is forgotten (editing the file back does not revive it).

// A run-time value over a field that the file always names.
template <class T>
struct Pinned {
  T value;
  T fileValue;  // the file's value when `value` was set
  bool operator==(const Pinned&) const = default;
};

struct RuntimeSettings {
  std::optional<std::string> ip;
  std::optional<Pinned<std::string>> zk;
  std::optional<Pinned<std::string>> transferNs;
  std::optional<Pinned<int64_t>> logRetention;
  bool operator==(const RuntimeSettings&) const = default;
};

// The record that `runtime` laid over `file` makes, by the rules above; the
// values that the file now wins over are removed from `runtime`.
GlobalConfig Overlay(const GlobalConfig& file, RuntimeSettings& runtime);

// The run-time writers; each publishes the merged record at once.
void SetResolvedIp(const std::string& ip);
void SetZk(const std::string& zk);
void SetTransferNs(const std::string& ns);
// Raises log.logretention to `atLeast` when the current value is smaller.
void RaiseLogRetention(int64_t atLeast);

// ---- The current record ----

// The current record. Never null after the first LoadConfig (an empty record before).
std::shared_ptr<const GlobalConfig> Config();

// Changes the file's record as if the file said so, until the next load or
// reload, and publishes it with the run-time settings laid over it. Updates,
// run-time writers and reloads take turns, so none is lost; `change` must
// only set fields.
void UpdateConfig(const std::function<void(GlobalConfig&)>& change);

// Makes `record` the file's record and forgets every run-time setting: a
// test's fixture.
void SetConfig(GlobalConfig record);

// The path the current record was loaded from, kept for reloads.
std::string ConfigFile();

// Parses the file's text into a new record; the error names the key at fault.
// The checks of LoadConfig on the values are not made here.
Result<GlobalConfig> ParseConfig(std::string_view text);

// Reads, parses and checks the file; the error names the step that failed
// ("read config file: <path> fail: ...", "parse ...", "check ...").
Result<GlobalConfig> ReadConfig(const std::string& path);

// ReadConfig, then makes the record the file's record, with the run-time
// settings laid over it; on failure the current record stays. With
// `announce`, a success is reported on the console log.
Result<> ReloadConfig(const std::string& path, bool announce);

// Loads the file and makes it current; any failure ends the process with
// status 1 and a console-log message, and leaves the current record as it was.
// A package.frequency that is not positive or a negative package.queuelen is
// such a failure. With `announce`, a success is reported on the console log.
void LoadConfig(const std::string& path, bool announce);

// The whole record as JSON with the keys of the file, in record order,
// without transfer.token.
std::string ConfigJson(const GlobalConfig& record);

}  // namespace agent::config
