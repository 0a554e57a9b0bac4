// Splitting a /proc line into fields and reading a field as a number, shared
// by the readers.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

namespace agent::sys {

inline bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first field of a line, as SplitFields would give it ("" for a blank line).
inline std::string_view FirstField(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && IsFieldSpace(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsFieldSpace(line[end])) ++end;
  return line.substr(start, end - start);
}

// Splits a line (or a text) on runs of white space into `out` (reused between lines).
inline void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsFieldSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsFieldSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

// Takes the first line off `text` and returns it without its line feed.
inline std::string_view TakeLine(std::string_view& text) {
  const size_t eol = text.find('\n');
  const std::string_view line = text.substr(0, eol);
  text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  return line;
}

// The whole field as a decimal number; no sign for unsigned types.
template <typename T>
Result<T> ParseNumber(std::string_view field) {
  T value{};
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value);
  if (ec == std::errc::result_out_of_range) return Fail(fmt::format("parsing \"{}\": value out of range", field));
  if (ec != std::errc() || ptr != end) return Fail(fmt::format("parsing \"{}\": invalid syntax", field));
  return value;
}

}  // namespace agent::sys
