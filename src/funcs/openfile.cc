#include "funcs/openfile.h"

#include <algorithm>

#include "common/file.h"
#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/open_files.h"

namespace agent::funcs {

std::optional<std::vector<MetricValue>> OpenFileNum() { return OpenFileNum(sys::HostRoots{}); }

std::optional<std::vector<MetricValue>> OpenFileNum(const sys::HostRoots& roots) {
  auto nr = sys::getSysOpenFileStat(roots.Proc("sys/fs/file-nr"), 0);
  if (!nr) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: {}", nr.error());
    return std::nullopt;
  }
  auto used = sys::ParseNumber<double>(nr->front());
  if (!used) {
    log::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: {}", used.error());
    return std::nullopt;
  }

  auto max = sys::getSysOpenFileStat(roots.Proc("sys/fs/file-max"), 0);
  if (!max) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: {}", max.error());
    return std::nullopt;
  }
  auto global = sys::ParseNumber<double>(max->front());
  if (!global) {
    log::ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: {}", global.error());
    return std::nullopt;
  }

  double limit = *global;
  auto nofile = sys::getSysOpenFileStat(roots.Etc("security/limits.conf"), 1);
  if (nofile) {
    auto local = sys::ParseNumber<double>((*nofile)[3]);
    if (!local) {
      log::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: {}", local.error());
      return std::nullopt;
    }
    limit = std::min(*global, *local);
  } else if (!sys::IsLimitUnable(nofile.error())) {
    log::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: {}", nofile.error());
    return std::nullopt;
  }

  return std::vector<MetricValue>{
      NewMetricValue("sys.host.open.file.used", "gauge", {}, *used),
      NewMetricValue("sys.host.open.file.used.percent", "gauge", {}, *used / limit),
      NewMetricValue("sys.host.open.file.max", "gauge", {}, limit),
  };
}

}  // namespace agent::funcs
