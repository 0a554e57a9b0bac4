// Text forms shared by the log outputs and the modules.
#pragma once

#include <span>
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

// Bytes as lower-case hexadecimal, two digits each.
inline std::string HexOf(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

}  // namespace agent::common
