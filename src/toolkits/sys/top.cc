/*
 * Samples the busiest processes by running top and then further shell commands for each line it
 * keeps. The parser copies the needed columns as text; Top converts them, counts descriptors and
 * asks for the full name where top shortened it. A bad line is dropped alone, while a failure of
 * top itself fails the call.
 */
#include "toolkits/sys/top.h"

#include <fmt/format.h>

#include <utility>

#include "common/file.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"

namespace agent::sys {

namespace {

// Applies to each command separately, so one sample can take several times as long.
constexpr std::chrono::seconds kCommandLimit{5};

}  // namespace

std::vector<TopLine> ParseTopLines(std::string_view text) {
  std::vector<TopLine> lines;
  std::vector<std::string_view> fields;
  bool header = true;
  // The limit counts kept lines, so skipped ones do not use up a place.
  while (!text.empty() && lines.size() < kTopProcesses) {
    const std::string_view line = TakeLine(text);
    if (header) {
      header = line.find("PID USER") == std::string_view::npos;
      continue;
    }
    SplitFields(line, fields);
    // The size test must come first, as it guards index 11.
    if (fields.size() < 12 || fields[11] == "top") continue;
    lines.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[8]), std::string(fields[9]),
                     std::string(fields[11])});
  }
  return lines;
}

Result<std::vector<TopUsage>> Top(const CommandRunner& run) {
  auto top = RunLogged(run, "Top", kTopCommand, kCommandLimit);
  if (!top) return std::unexpected(top.error());

  std::vector<TopUsage> usages;
  for (TopLine& line : ParseTopLines(top->output)) {
    // The id goes into a shell command: only a plain number is taken.
    auto pid = ParseNumber<uint32_t>(line.pid);
    if (!pid) {
      log::ERRORF("[sys][top] parse number failed, err: {}", pid.error());
      continue;
    }
    auto listing = RunLogged(run, "Top", fmt::format("ls -f /proc/{}/fd/|wc -l", *pid), kCommandLimit);
    if (!listing) continue;

    auto file = ParseNumber<double>(common::file::Trim(listing->output));
    auto cpu = ParseNumber<double>(line.cpu);
    auto mem = ParseNumber<double>(line.mem);
    // Logs the first failed number only; the line is dropped below.
    for (const auto* number : {&file, &cpu, &mem}) {
      if (!*number) {
        log::ERRORF("[sys][top] parse number failed, err: {}", number->error());
        break;
      }
    }
    if (!file || !cpu || !mem) continue;

    usages.push_back(
        {*pid, postProcessName(run, std::move(line.command), *pid), std::move(line.user), *cpu, *mem, *file});
  }
  return usages;
}

std::string postProcessName(const CommandRunner& run, std::string name, uint32_t pid) {
  if (!name.ends_with('+')) return name;
  auto status = RunLogged(run, "postProcessName", fmt::format("grep 'Name:' /proc/{}/status |awk '{{print $2}}'", pid),
                          kCommandLimit);
  // Output cut off by a time-out may hold part of a name, so top's version is kept.
  if (!status || status->timedOut) return name;
  std::erase(status->output, '\n');
  return status->output.empty() ? name : std::move(status->output);
}

}  // namespace agent::sys
