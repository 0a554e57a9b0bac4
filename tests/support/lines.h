// A text cut into its lines, without their line feeds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::testing_ {

inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace agent::testing_
