#include "talvern/log/rotate_logger.h"

#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include <re2/re2.h>

#include "common/file.h"

namespace agent::log {
namespace {

constexpr size_t kWriteChunk = size_t{64} * 1024;  // gathered lines are written once this much is pending

time_t Seconds(TimePoint t) {
  return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// localtime_r is too slow to call for every line: the broken-down time is kept
// per thread for the last second seen.
const std::tm& LocalTime(time_t seconds) {
  thread_local time_t cachedSeconds = std::numeric_limits<time_t>::min();
  thread_local std::tm cached{};
  if (seconds != cachedSeconds) {
    localtime_r(&seconds, &cached);
    cachedSeconds = seconds;
  }
  return cached;
}

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::Debug: return "[DEBUG]";
    case Level::Info: return "[INFO]";
    case Level::Warn: return "[WARN]";
    case Level::Error: return "[ERROR]";
  }
  return "";
}

// A decimal that fits in 32 bits, with an optional sign.
std::optional<int64_t> ParseInt32(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Creates the directory with its parents and opens `name` for appending.
Result<int> OpenLogf(const std::string& dir, const std::string& name) {
  if (!dir.empty()) {  // empty: the files live in the root directory
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) return std::unexpected(ErrnoError("open " + name, errno));
  return fd;
}

// The paths matching a file-name pattern, in byte order.
Result<std::vector<std::string>> Glob(const std::string& pattern) {
  glob_t found{};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): what is unsafe in glob is ~user expansion (GLOB_TILDE), not asked.
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
  std::vector<std::string> paths;
  if (rc == 0) paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  if (rc != 0 && rc != GLOB_NOMATCH) return Fail(fmt::format("glob {}: failed ({})", pattern, rc));
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct FoundFile {
  std::string path;
  int64_t size;
};

// The file with the latest modification time in whole seconds; of equal
// times the later path wins. Files that cannot be opened are skipped.
std::optional<FoundFile> Newest(const std::vector<std::string>& paths) {
  std::optional<FoundFile> newest;
  time_t newestTime = 0;
  for (const auto& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) continue;
    if (!newest || st.st_mtim.tv_sec >= newestTime) {
      newest = FoundFile{path, static_cast<int64_t>(st.st_size)};
      newestTime = st.st_mtim.tv_sec;
    }
  }
  return newest;
}

}  // namespace

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t idx,
                    TimePoint now) {
  const std::tm& tm = LocalTime(Seconds(now));
  return fmt::format("{}/{}{}{:02}{:02}{}{}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, idx, suffix);
}

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, TimePoint now) {
  const std::tm& tm = LocalTime(Seconds(now));
  return fmt::format("{}/{}{}{:02}{:02}", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Result<int64_t> ParseIdx(std::string_view fileName, std::string_view dir, std::string_view prefix,
                         std::string_view suffix) {
  if (!dir.empty() && fileName.find(dir) == std::string_view::npos) return Fail("invalid log filename");
  std::string_view rest = fileName.substr(std::min(fileName.size(), dir.size() + 1));
  // Prefix and suffix are pattern text as they are (".log" matches any
  // character before "log"), and the match is not anchored.
  RE2 pattern(fmt::format("{}[0-9]{{8}}(.*){}", prefix, suffix), RE2::Quiet);
  std::string captured;
  if (pattern.ok() && RE2::PartialMatch(rest, pattern, &captured)) {
    if (auto idx = ParseInt32(captured)) return *idx;
  }
  return Fail("parse idx failed: invalid format");
}

std::string FormatLine(TimePoint now, Level level, std::string_view message) {
  // "[2024-05-06 07:08:09" changes once a second: kept per thread.
  thread_local time_t headerSeconds = std::numeric_limits<time_t>::min();
  thread_local std::string header;
  time_t seconds = Seconds(now);
  if (seconds != headerSeconds) {
    const std::tm& tm = LocalTime(seconds);
    header = fmt::format("[{}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
    headerSeconds = seconds;
  }
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now - std::chrono::floor<std::chrono::seconds>(now));
  fmt::format_int microText(micros.count());
  std::string_view tag = LevelTag(level);

  std::string line;
  line.reserve(header.size() + 1 + microText.size() + 2 + tag.size() + message.size() + 1);
  line += header;
  line += '.';
  line.append(microText.data(), microText.size());
  line += "] ";
  line += tag;
  line += message;
  if (!message.empty() && message.back() != '\n') line += '\n';
  return line;
}

RotateLogger::RotateLogger(RotateOptions options, int64_t idx, int logf)
    : dir_(std::move(options.dir)),
      prefix_(std::move(options.prefix)),
      suffix_(std::move(options.suffix)),
      size_(options.size),
      clock_(std::move(options.clock)),
      level_(options.level),
      idx_(idx),
      logf_(logf),
      writer_([this] { RealWrite(); }) {}

RotateLogger::~RotateLogger() { Close(); }

bool RotateLogger::Output(Level level, std::string_view message) {
  TimePoint now = clock_();
  bool write = level >= this->level();
  std::string line = write ? FormatLine(now, level, message) : std::string();

  std::unique_lock lock(mu_);
  notFull_.wait(lock, [this] { return queue_.size() < kQueueLines || closing_; });
  if (closing_) return false;
  bool wasEmpty = queue_.empty();
  queue_.push_back(Entry{cnt_.fetch_add(1) + 1, Seconds(now), write, std::move(line)});
  lock.unlock();
  // A non-empty queue has already woken the writer, which empties it before
  // it waits again.
  if (wasEmpty) wake_.notify_one();
  return true;
}

void RotateLogger::Flush() {
  std::unique_lock lock(mu_);
  uint64_t target = cnt_.load();
  handled_.wait(lock, [&] { return written_ >= target || finished_; });
}

void RotateLogger::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_one();
    notFull_.notify_all();
    writer_.join();
  });
}

void RotateLogger::RealWrite() {
  pthread_setname_np(pthread_self(), "log-writer");
  std::vector<Entry> batch;
  bool closing = false;
  while (!closing) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.size() >= kQueueLines) notFull_.notify_all();
      batch.swap(queue_);
      closing = closing_;  // no line is queued after this: the batch holds the rest
    }
    foundName_.clear();  // the file may have gone since the last batch
    for (const Entry& entry : batch) {
      lorateLog(entry.count, entry.when);
      if (entry.write) Append(entry.line);
    }
    WritePending();
    if (!batch.empty()) {
      {
        std::lock_guard lock(mu_);
        written_ = batch.back().count;
      }
      handled_.notify_all();
    }
    batch.clear();
  }
  ::close(logf_);
  logf_ = -1;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  handled_.notify_all();
}

void RotateLogger::lorateLog(uint64_t count, time_t when) {
  if (count % 100 != 0) {
    // A missing file (removed, moved away, or a new date) is created again
    // under today's name with the same index. The lines of one batch go out
    // in one write: the name found for the first needs no second look.
    const std::string& name = CurrentName(when);
    if (name == foundName_) return;
    if (common::file::IsExist(name) || SetLogf(name)) foundName_ = name;
    return;
  }
  foundName_.clear();
  WritePending();  // the size must include every line before this one
  struct stat st {};
  if (::fstat(logf_, &st) != 0 || st.st_size < size_) return;
  // The index stays advanced even if the open fails: the next existence
  // check then tries the new name again.
  ++idx_;
  SetLogf(CurrentName(when));
}

bool RotateLogger::SetLogf(const std::string& name) {
  auto logf = OpenLogf(dir_, name);
  if (!logf) return false;
  WritePending();
  ::close(logf_);
  logf_ = *logf;
  return true;
}

const std::string& RotateLogger::CurrentName(time_t when) {
  const std::tm& tm = LocalTime(when);
  int64_t day = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  if (day != nameCacheDay_ || idx_ != nameCacheIdx_) {
    nameCache_ = LogName(dir_, prefix_, suffix_, idx_, std::chrono::system_clock::from_time_t(when));
    nameCacheDay_ = day;
    nameCacheIdx_ = idx_;
  }
  return nameCache_;
}

void RotateLogger::Append(const std::string& line) {
  pending_ += line;
  if (pending_.size() >= kWriteChunk) WritePending();
}

void RotateLogger::WritePending() {
  (void)common::file::WriteAll(logf_, pending_);  // write errors are ignored: the lines are dropped
  pending_.clear();
}

Result<std::shared_ptr<RotateLogger>> NewRotateLogger(RotateOptions options) {
  if (options.dir.empty()) options.dir = ".";
  if (options.dir.back() == '/') options.dir.pop_back();
  TimePoint now = options.clock();

  auto todays = Glob(TodayLogPrefix(options.dir, options.prefix, now) + "*");
  if (!todays) return std::unexpected(todays.error());
  int64_t idx = 0;
  if (auto newest = Newest(*todays)) {
    idx = ParseIdx(newest->path, options.dir, options.prefix, options.suffix).value_or(0);
    if (newest->size > options.size) ++idx;
  }

  auto logf = OpenLogf(options.dir, LogName(options.dir, options.prefix, options.suffix, idx, now));
  if (!logf) return std::unexpected(logf.error());
  return std::make_shared<RotateLogger>(std::move(options), idx, *logf);
}

}  // namespace agent::log
