#include "toolkits/sys/meminfo.h"

#include <array>
#include <charconv>
#include <utility>

#include "common/file.h"
#include "toolkits/sys/fields.h"

namespace agent::sys {

namespace {

// The lines that are read, and the field each one fills.
const std::array<std::pair<std::string_view, uint64_t Mem::*>, 7> WANT = {{
    {"Buffers:", &Mem::Buffers},
    {"Cached:", &Mem::Cached},
    {"MemTotal:", &Mem::MemTotal},
    {"MemFree:", &Mem::MemFree},
    {"MemAvailable:", &Mem::MemAvailable},
    {"SwapTotal:", &Mem::SwapTotal},
    {"SwapFree:", &Mem::SwapFree},
}};

constexpr std::string_view kSpace = " \t\r\v\f";

// Splits `line` into at most `N` + 1 whitespace-separated fields; returns how
// many were found, counting a surplus one as N + 1.
template <size_t N>
size_t splitFields(std::string_view line, std::array<std::string_view, N>& fields) {
  size_t count = 0;
  size_t pos = line.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    if (count == N) return N + 1;
    size_t end = line.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = line.size();
    fields[count++] = line.substr(pos, end - pos);
    pos = line.find_first_not_of(kSpace, end);
  }
  return count;
}

void parseLine(std::string_view line, Mem& mem) {
  std::array<std::string_view, 3> fields;
  if (splitFields(line, fields) != 3) return;
  for (const auto& [name, member] : WANT) {
    if (fields[0] != name) continue;
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), number);
    if (ec == std::errc() && end == fields[1].data() + fields[1].size()) mem.*member = number;
    return;
  }
}

}  // namespace

Mem ParseMemInfo(std::string_view text) {
  Mem mem;
  while (!text.empty()) {
    parseLine(TakeLine(text), mem);
  }
  // Only garbage makes SwapFree exceed SwapTotal; report no use then rather
  // than a wrapped-around figure.
  mem.SwapUsed = mem.SwapTotal > mem.SwapFree ? mem.SwapTotal - mem.SwapFree : 0;
  return mem;
}

Result<Mem> MemInfo(const HostRoots& roots) {
  auto text = common::file::ToString(roots.Proc("meminfo"));
  if (!text) return std::unexpected(text.error());
  return ParseMemInfo(*text);
}

}  // namespace agent::sys
