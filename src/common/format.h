// Text forms shared by the log outputs.
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/error.h"

namespace agent::common {

// A value list: every value in its plain text form, separated by single
// spaces, ended with a line feed.
template <typename... Args>
std::string JoinValues(const Args&... values) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += fmt::format("{}", values), first = false), ...);
  out += '\n';
  return out;
}

}  // namespace agent::common
