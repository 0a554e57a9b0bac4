#include "funcs/openfile.h"

#include <algorithm>

#include "common/file.h"
#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"

namespace agent::funcs {

bool IsLimitUnable(const Error& error) { return error.text() == LimitUnable.text(); }

Result<std::vector<std::string>> ParseOpenFileStat(std::string_view text, int mode) {
  if (mode != 0 && mode != 1) return Fail("bad mode");
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    sys::SplitFields(sys::TakeLine(text), fields);
    if (mode == 0) {
      if (fields.empty()) break;
      return std::vector<std::string>(fields.begin(), fields.end());
    }
    if (fields.size() == 4 && fields[0] == "*" && fields[1] == "hard" && fields[2] == "nofile") {
      return std::vector<std::string>(fields.begin(), fields.end());
    }
  }
  if (mode == 0) return Fail("bad mode");
  return std::unexpected(LimitUnable);
}

Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = common::file::ToString(path);
  if (!text) return std::unexpected(text.error());
  return ParseOpenFileStat(*text, mode);
}

std::optional<std::vector<MetricValue>> OpenFileNum() {
  return openFileNum("/proc/sys/fs/file-nr", "/proc/sys/fs/file-max", "/etc/security/limits.conf");
}

std::optional<std::vector<MetricValue>> openFileNum(const std::string& fileNr, const std::string& fileMax,
                                                    const std::string& limitsConf) {
  auto nr = getSysOpenFileStat(fileNr, 0);
  if (!nr) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: {}", nr.error());
    return std::nullopt;
  }
  auto used = sys::ParseNumber<double>(nr->front());
  if (!used) {
    log::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: {}", used.error());
    return std::nullopt;
  }

  auto max = getSysOpenFileStat(fileMax, 0);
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
  auto nofile = getSysOpenFileStat(limitsConf, 1);
  if (nofile) {
    auto local = sys::ParseNumber<double>((*nofile)[3]);
    if (!local) {
      log::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: {}", local.error());
      return std::nullopt;
    }
    limit = std::min(*global, *local);
  } else if (!IsLimitUnable(nofile.error())) {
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
