#include "toolkits/sys/meminfo.h"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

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

// Only the wanted lines are split into fields.
void parseLine(std::string_view line, std::vector<std::string_view>& fields, Mem& mem) {
  const std::string_view first = FirstField(line);
  for (const auto& [name, member] : WANT) {
    if (first != name) continue;
    SplitFields(line, fields);
    if (fields.size() != 3) return;
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), number);
    if (ec == std::errc() && end == fields[1].data() + fields[1].size()) mem.*member = number;
    return;
  }
}

}  // namespace

Mem ParseMemInfo(std::string_view text) {
  Mem mem;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    parseLine(TakeLine(text), fields, mem);
  }
  // Only garbage makes SwapFree exceed SwapTotal; report no use then rather
  // than a wrapped-around figure.
  mem.SwapUsed = mem.SwapTotal > mem.SwapFree ? mem.SwapTotal - mem.SwapFree : 0;
  return mem;
}

Result<Mem> MemInfo(const HostRoots& roots) {
  thread_local std::string text;
  if (auto read = common::file::ReadKeptOpen(roots.Proc("meminfo"), text); !read) return std::unexpected(read.error());
  return ParseMemInfo(text);
}

}  // namespace agent::sys
