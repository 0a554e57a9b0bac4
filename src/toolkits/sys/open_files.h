// Readers of the open-file limits: the kernel's counts in <proc>/sys/fs
// (file-nr, file-max) and the nofile line of <etc>/security/limits.conf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent::sys {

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

}  // namespace agent::sys
