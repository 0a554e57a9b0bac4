/*
 * Reports allocated file handles, the limit they count against and the ratio of the two. Both
 * kernel figures are required, so failing to get either ends the collection, and values are built
 * only at the end, never in part.
 */
#include "funcs/openfile.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/file.h"
#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/open_files.h"

namespace agent::funcs {

std::optional<std::vector<MetricValue>> OpenFileNum() { return OpenFileNum(sys::HostRoots{}); }

std::optional<std::vector<MetricValue>> OpenFileNum(const sys::HostRoots& roots) {
  // The first number of a file of /proc/sys/fs; a failure is logged, naming
  // the file or what the number is.
  auto firstNumber = [&roots](const std::string& file, std::string_view what) -> std::optional<double> {
    auto fields = sys::getSysOpenFileStat(roots.Proc("sys/fs/" + file), 0);
    if (!fields) {
      log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/{} failed, err: {}", file, fields.error());
      return std::nullopt;
    }
    // The first field serves both files: file-nr begins with the allocated handles, file-max holds
    // just the maximum.
    auto number = sys::ParseNumber<double>(fields->front());
    if (!number) {
      log::ERRORF("[funcs][OpenFileNum] {} ParseFloat error: {}", what, number.error());
      return std::nullopt;
    }
    return *number;
  };
  const auto used = firstNumber("file-nr", "open file used");
  if (!used) return std::nullopt;
  const auto global = firstNumber("file-max", "open file max global");
  if (!global) return std::nullopt;

  // Remains the limit when the limits.conf lookup fails with an error that IsLimitUnable accepts.
  double limit = *global;
  auto nofile = sys::getSysOpenFileStat(roots.Etc("security/limits.conf"), 1);
  if (nofile) {
    // A limits.conf entry reads domain, type, item, value, so index 3 is the value.
    auto local = sys::ParseNumber<double>((*nofile)[3]);
    if (!local) {
      log::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: {}", local.error());
      return std::nullopt;
    }
    // Can only lower the limit: 100000 and 65535 give 65535.
    limit = std::min(*global, *local);
  } else if (!sys::IsLimitUnable(nofile.error())) {
    log::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: {}", nofile.error());
    return std::nullopt;
  }

  // The ratio is not scaled: 5000 used of 20000 gives 0.25.
  return std::vector<MetricValue>{
      NewMetricValue("sys.host.open.file.used", "gauge", {}, *used),
      NewMetricValue("sys.host.open.file.used.percent", "gauge", {}, *used / limit),
      NewMetricValue("sys.host.open.file.max", "gauge", {}, limit),
  };
}

}  // namespace agent::funcs
