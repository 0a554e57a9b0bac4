// The open-files collector: allocated file handles against the smaller of the
// kernel's limit and the nofile limit of limits.conf.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"

namespace agent::funcs {

// limits.conf has no usable "* hard nofile <value>" line.
inline const Error LimitUnable{"/etc/security/limits.conf is commented, limit unable"};
bool IsLimitUnable(const Error& error);

// The fields of a limit file's text. Mode 0: the first line's fields ("bad
// mode" when there are none). Mode 1: the first line made of exactly "*",
// "hard", "nofile" and a value (LimitUnable when there is none). Other modes:
// "bad mode".
Result<std::vector<std::string>> ParseOpenFileStat(std::string_view text, int mode);

// ParseOpenFileStat over a file; a read error is returned as it is.
Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

// "sys.host.open.file.used", ".used.percent" (a fraction of 1) and ".max";
// nullopt, with one ERROR line, when a file cannot be read or parsed.
std::optional<std::vector<MetricValue>> OpenFileNum();

// OpenFileNum over the given files.
std::optional<std::vector<MetricValue>> openFileNum(const std::string& fileNr, const std::string& fileMax,
                                                    const std::string& limitsConf);

}  // namespace agent::funcs
