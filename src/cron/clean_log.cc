#include "cron/clean_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "config/config.h"
#include "talvern/log/log.h"

namespace agent::cron {
namespace {

// Log files younger than this are never removed by age.
constexpr int64_t kMinLogRetentionSeconds = 3600;

// A log file is named prefix + eight-digit date + rotation index + suffix. Its
// number is what follows the first 13 characters of the part before the first
// ".", which is the index for a five-character prefix.
constexpr size_t kFileNumberOffset = 13;

struct LogFile {
  std::string path;
  int64_t number;
};

// A decimal number with an optional sign; 0 for anything else.
int64_t ParseNumber(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return 0;
  }
  int64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() ? number : 0;
}

// None for a name whose part before the first "." is too short to hold a number.
std::optional<int64_t> FileNumber(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() < kFileNumberOffset) return std::nullopt;
  return ParseNumber(stem.substr(kFileNumberOffset));
}

void RemoveLogFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    log::INFOF("[cron][CleanLog] remove log {} success", path);
    return;
  }
  const int err = errno;
  log::ERRORF("[cron][CleanLog] remove log {} failed: {}", path, ErrnoError("remove " + path, err));
}

}  // namespace

void CleanLog(std::chrono::seconds period, common::TickClock& clock) {
  for (;;) {
    cleanLog();
    clock.SleepFor(period);
  }
}

void cleanLog(std::chrono::system_clock::time_point now) {
  const auto config = config::Config();
  const config::LogConfig& logs = config->log;
  if (logs.logprefix.empty()) return;

  if (logs.logretention < kMinLogRetentionSeconds) config::RaiseLogRetention(kMinLogRetentionSeconds);
  // Compared as floating seconds: a huge retention must not overflow a nanosecond count.
  const auto retention = std::chrono::duration<double>(std::max(logs.logretention, kMinLogRetentionSeconds));

  std::error_code error;
  auto dir = std::filesystem::absolute(logs.logdir.empty() ? log::kDefaultDir : logs.logdir, error);
  if (error) {
    log::ERROR("[cron][CleanLog] can not get absolute path of log", error.message());
    return;
  }
  dir = dir.lexically_normal();
  auto names = common::file::ListDirectory(dir.string());
  if (!names) {
    log::ERROR("[cron][CleanLog] read log dir failed:", names.error());
    return;
  }

  const int64_t fileSize = logs.logsize > 0 ? logs.logsize : log::kDefaultSizeMiB;
  const int64_t budget = logs.logtotalsize / fileSize;

  std::vector<LogFile> counted;
  for (const auto& name : *names) {
    if (!name.starts_with(logs.logprefix)) continue;
    const std::string path = (dir / name).string();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    const std::chrono::system_clock::time_point modified{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec))};
    if (now - modified > retention) {
      RemoveLogFile(path);
      continue;
    }
    if (auto number = FileNumber(name)) counted.push_back({path, *number});
  }
  if (static_cast<int64_t>(counted.size()) <= budget) return;

  int64_t highest = 0;
  for (const auto& file : counted) highest = std::max(highest, file.number);
  for (const auto& file : counted) {
    // highest >= number, so the unsigned difference is exact even across the sign.
    const uint64_t distance = static_cast<uint64_t>(highest) - static_cast<uint64_t>(file.number);
    if (budget < 0 || distance > static_cast<uint64_t>(budget)) RemoveLogFile(file.path);
  }
}

}  // namespace agent::cron
