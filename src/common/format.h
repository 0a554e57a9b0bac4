// Text forms shared by the log outputs and the modules.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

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

// Bytes from outside the agent (a spool line, a peer's body) shown in a log
// line: at most `limit` of them, printable ASCII as it is but the backslash
// doubled, every other byte as \xNN (two lower-case hexadecimal digits), so
// that the log line stays one line of ASCII and the bytes can be told apart;
// a cut text ends with "...(N bytes)", N the size of the whole.
inline constexpr size_t kExcerptBytes = 256;
std::string Excerpt(std::string_view bytes, size_t limit = kExcerptBytes);

}  // namespace agent::common
