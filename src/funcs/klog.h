// Kernel-log monitoring: a follower task reads the system log as it grows,
// picks out the kernel lines, matches their messages against the keyword
// rules of the heartbeat servers (watched/klog.h) and remembers the hits; the
// collector reports them at every collection.
//
// A record file in the log directory keeps the last kernel line processed, so
// that after a restart or a rotation the lines already seen are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "define/metric_value.h"

namespace agent::funcs {

inline constexpr char kKernelLogPath[] = "/var/log/messages";

// The record file of log directory `logDir`: logDir + "/kernel.record".
std::string klogRecordPath(const std::string& logDir);

// The message of a line of the traditional system-log form ("Jan  7
// 10:00:00 host kernel: [12.345] text") when its facility is the kernel,
// without the uptime stamp; nullopt for any other line. The message is the
// tail of `line`.
std::optional<std::string_view> analysisKlogString(std::string_view line);

// The Name of the first rule whose expression is found in `message`; later
// rules are not tried. The expressions are compiled once per rule list; a rule
// that does not compile is skipped and logged once per list. An empty rule
// list is logged and matches nothing.
std::optional<std::string> errorKeywordMatch(std::string_view message);

// The hits since the last collection, counted by rule Name.
class KernelLogCollector {
 public:
  void Add(const std::string& name);
  // The hits so far; the count starts again from nothing.
  std::map<std::string, int64_t, std::less<>> Take();

 private:
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> hits_;
};

extern KernelLogCollector kernelLogAlarm;

// The line number of `messagesPath` after which processing starts when the
// file was (re)opened, from the record file (see the .cc for the rules).
int64_t kernelLogSkipOffset(const std::string& messagesPath, const std::string& recordPath);

// One line of the log: a kernel line is matched (a hit goes to kernelLogAlarm)
// and becomes the record; other lines are ignored.
void processKernelLogLine(const std::string& line, const std::string& recordPath);

// The follower task: waits for the first rules (checking every 3 seconds),
// then follows "/var/log/messages" with the record file of `logDir`. Returns
// only when the follower cannot be set up.
void CollectKernelLog(const std::string& logDir);

// Follows `messagesPath` from its beginning with the record file
// `recordPath` until `stop` is requested or the follower cannot be set up.
void collectKernelLog(const std::string& messagesPath, const std::string& recordPath, const std::stop_token& stop);

// The collector: for each rule in order, one value "sys.host.kernel.log"
// tagged type=<ShortName> of 1 per hit of its Name since the last collection,
// or a single 0. Empty without rules; never nullopt.
std::optional<std::vector<MetricValue>> KernelLog();

}  // namespace agent::funcs
