#include "toolkits/sys/proc_stat.h"

#include <array>
#include <charconv>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"

namespace agent::sys {
namespace {

// The counters after a CPU line's name. A field that does not parse is
// skipped but still takes its column, so later columns keep their meaning.
CpuUsage parseCpuFields(std::span<const std::string_view> fields) {
  CpuUsage usage;
  const std::array<uint64_t*, 9> columns = {
      &usage.User, &usage.Nice,    &usage.System, &usage.Idle,  &usage.Iowait,
      &usage.Irq,  &usage.SoftIrq, &usage.Steal,  &usage.Guest,
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    auto value = ParseNumber<uint64_t>(fields[i]);
    if (!value) {
      log::WARN("[funcs][parseCpuFields] unsigned number conversion failed:", value.error());
      continue;
    }
    if (i < columns.size()) *columns[i] = *value;
    usage.Total += *value;
  }
  return usage;
}

}  // namespace

ProcStat ParseProcStat(std::string_view text) {
  ProcStat stat;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::string_view line = TakeLine(text);
    // The name decides whether a line is split at all: the interrupt lines
    // ("intr", "softirq") hold hundreds of counters that nothing here reads.
    const std::string_view name = FirstField(line);
    const bool cpu = name.size() > 2 && name.starts_with("cpu");
    uint64_t* counter = name == "ctxt"            ? &stat.Ctxt
                        : name == "processes"     ? &stat.Processes
                        : name == "procs_running" ? &stat.ProcsRunning
                        : name == "procs_blocked" ? &stat.ProcsBlocked
                                                  : nullptr;
    if (!cpu && counter == nullptr) continue;
    SplitFields(line, fields);
    if (fields.size() < 2) continue;
    if (cpu) {
      stat.Cpus.insert_or_assign(std::string(name), parseCpuFields(std::span(fields).subspan(1)));
    } else {
      *counter = ParseNumber<uint64_t>(fields[1]).value_or(0);
    }
  }
  return stat;
}

Result<ProcStat> CurrentProcStat(const HostRoots& roots) {
  thread_local std::string text;
  if (auto read = common::file::ReadKeptOpen(roots.Proc("stat"), text); !read) {
    log::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", read.error());
    return std::unexpected(read.error());
  }
  return ParseProcStat(text);
}

}  // namespace agent::sys
