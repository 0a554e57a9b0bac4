/*
 * Turns the kernel's diskstats table into one DiskStats per device that has reads. ListDiskStats
 * loads the file into a per-thread buffer and passes the text to ParseDiskStats, which skips
 * unsuitable lines but fails the whole call on the first number it cannot parse. Samples of one
 * call share their timestamps.
 */
#include "toolkits/sys/diskstats.h"

#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "common/file.h"
#include "toolkits/sys/fields.h"
#include "toolkits/sys/kernel_release.h"

namespace agent::sys {
namespace {

// Columns up to MsecWeightedTotal; the discard and flush columns of newer
// kernels are not used.
constexpr size_t kUsedFields = 14;

}  // namespace

Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::chrono::system_clock::time_point ts) {
  std::vector<DiskStats> samples;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::string_view line = TakeLine(text);
    SplitFields(line, fields);
    if (fields.size() < 4) continue;
    if (fields[3] == "0") continue;  // never read
    if (!CheckKernelRelease(fields.size())) continue;
    if (fields.size() < kUsedFields) continue;  // the check above only passes longer lines; never index past one

    DiskStats s;
    auto minor = ParseNumber<int64_t>(fields[1]);
    if (!minor) return std::unexpected(minor.error());
    s.Minor = *minor;
    s.Device = std::string(fields[2]);
    // Must stay in column order: counters[i] takes fields[3 + i], so ReadRequests comes from field
    // 3 and MsecWeightedTotal from field 13, the last index kUsedFields allows.
    const std::array<uint64_t*, 11> counters = {
        &s.ReadRequests, &s.ReadMerged, &s.ReadSectors,   &s.MsecRead,  &s.WriteRequests,     &s.WriteMerged,
        &s.WriteSectors, &s.MsecWrite,  &s.IosInProgress, &s.MsecTotal, &s.MsecWeightedTotal,
    };
    for (size_t i = 0; i < counters.size(); ++i) {
      auto value = ParseNumber<uint64_t>(fields[3 + i]);
      if (!value) return std::unexpected(value.error());
      *counters[i] = *value;
    }
    s.TS = ts;
    samples.push_back(std::move(s));
  }
  return samples;
}

Result<std::vector<DiskStats>> ListDiskStats(const HostRoots& roots, std::chrono::steady_clock::time_point taken) {
  const std::string path = roots.Proc("diskstats");
  auto ts = std::chrono::system_clock::now();
  // Overwritten by the thread's next call; samples outlive that because Device is a copy.
  thread_local std::string text;
  if (auto read = common::file::ReadKeptOpen(path, text); !read) {
    // Looked at only after a failed read, to tell a missing file from other errors.
    if (!common::file::IsExist(path)) return Fail(fmt::format("{} not exists", path));
    return std::unexpected(read.error());
  }
  auto samples = ParseDiskStats(text, ts);
  if (samples) {
    // The parser sets only the wall-clock TS; the caller's steady time is added here.
    for (DiskStats& s : *samples) s.Taken = taken;
  }
  return samples;
}

}  // namespace agent::sys
