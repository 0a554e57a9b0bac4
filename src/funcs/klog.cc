#include "funcs/klog.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include <re2/re2.h>

#include "common/file.h"
#include "funcs/common.h"
#include "talvern/log/log.h"
#include "toolkits/sys/follower.h"
#include "watched/klog.h"

namespace agent::funcs {

KernelLogCollector kernelLogAlarm;

namespace {

// ---- Line analysis ----

// Month by its three-letter English abbreviation (any letter case), 1 to 12; 0 when none.
int MonthNumber(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() != 3) return 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    bool same = true;
    for (size_t j = 0; j < 3 && same; ++j) same = (text[j] | 0x20) == kMonths[i][j];
    if (same) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A number of `min` to `max` digits that makes up all of `text`; -1 otherwise.
int Number(std::string_view text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max) return -1;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "Jan", "7" or "07", "9:05:00" or "09:05:00": a date of the system log, which has no year.
bool IsLogTime(std::string_view month, std::string_view day, std::string_view time) {
  static constexpr std::array<int, 12> kDaysIn = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int m = MonthNumber(month);
  if (m == 0) return false;
  const int d = Number(day, 1, 2);
  if (d < 1 || d > kDaysIn[m - 1]) return false;
  const size_t colon1 = time.find(':');
  if (colon1 == std::string_view::npos) return false;
  const size_t colon2 = time.find(':', colon1 + 1);
  if (colon2 == std::string_view::npos) return false;
  const int hour = Number(time.substr(0, colon1), 1, 2);
  const int minute = Number(time.substr(colon1 + 1, colon2 - colon1 - 1), 2, 2);
  const int second = Number(time.substr(colon2 + 1), 2, 2);
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

// Whether `text` holds the kernel's uptime stamp: "[", digits, ".", digits, "]".
bool HasUptimeStamp(std::string_view text) {
  for (size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    size_t i = open + 1;
    const size_t whole = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == whole || i >= text.size() || text[i] != '.') continue;
    const size_t fraction = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i > fraction && i < text.size() && text[i] == ']') return true;
  }
  return false;
}

// ---- Keyword matching ----

// The expressions of one rule list; null for a rule that does not compile.
struct CompiledRules {
  std::shared_ptr<const watched::KlogConfList> rules;
  std::vector<std::unique_ptr<RE2>> expressions;
};

std::mutex compiledMu;
CompiledRules compiled;  // guarded by compiledMu

void Compile(std::shared_ptr<const watched::KlogConfList> rules) {
  RE2::Options options;
  options.set_log_errors(false);
  compiled.expressions.clear();
  for (const watched::KlogConf& rule : *rules) {
    auto expression = std::make_unique<RE2>(rule.Name, options);
    if (!expression->ok()) {
      log::ERRORF("[sys][errorKeywordMatch] skip klog rule {}: invalid expression: {}", rule.Name, expression->error());
      expression.reset();
    }
    compiled.expressions.push_back(std::move(expression));
  }
  compiled.rules = std::move(rules);
}

// ---- Record file and scans of the log ----

// The longest line the scans of the log read; a longer one ends the scan.
constexpr size_t kMaxScanLine = 65536;

// Calls `visit` with every line of `path` (without its line end) until it
// returns false. A file that cannot be opened has no lines; a read error or an
// overlong line ends the scan, logged.
void ScanLines(const std::string& path, const std::function<bool(std::string_view)>& visit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  auto dropCR = [](std::string_view line) { return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line; };
  std::vector<char> chunk(size_t{64} * 1024);
  std::string line;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::ERRORF("[sys][klog][filescaneof] scanner err: {}", ErrnoError("read " + path, errno));
      break;
    }
    if (n == 0) {
      if (!line.empty()) visit(dropCR(line));
      break;
    }
    const char* p = chunk.data();
    const char* const end = p + n;
    bool more = true;
    while (more && p < end) {
      const char* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const size_t piece = static_cast<size_t>((feed != nullptr ? feed : end) - p);
      if (line.size() + piece > kMaxScanLine) {
        log::ERRORF("[sys][klog][filescaneof] scanner err: {}", "token too long");
        ::close(fd);
        return;
      }
      line.append(p, piece);
      if (feed == nullptr) break;
      more = visit(dropCR(line));
      line.clear();
      p = feed + 1;
    }
    if (!more) break;
  }
  ::close(fd);
}

int64_t CountLines(const std::string& path) {
  int64_t count = 0;
  ScanLines(path, [&](std::string_view) { return ++count, true; });
  return count;
}

std::string_view TrimLineFeeds(std::string_view text) {
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// The number of the first line of `path` equal to `text`, line feeds at
// either end ignored.
std::optional<int64_t> FindLine(const std::string& path, std::string_view text) {
  text = TrimLineFeeds(text);
  int64_t number = 0;
  std::optional<int64_t> found;
  ScanLines(path, [&](std::string_view line) {
    ++number;
    if (TrimLineFeeds(line) == text) found = number;
    return !found;
  });
  return found;
}

// The record's text. An empty record file is logged but is no failure.
Result<std::string> ReadRecord(const std::string& recordPath) {
  auto text = common::file::ToString(recordPath);
  if (!text || text->empty()) {
    log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}\n",
                text ? std::string("<nil>") : text.error().text());
  }
  return text;
}

// Replaces the record with `text` (the file created with mode 0777 before the umask).
Result<> WriteRecord(const std::string& recordPath, std::string_view text) {
  auto written = common::file::WriteFile(recordPath, text, 0777);
  if (!written) log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: {}\n", written.error());
  return written;
}

}  // namespace

std::string klogRecordPath(const std::string& logDir) { return logDir + "/kernel.record"; }

std::optional<std::string_view> analysisKlogString(std::string_view line) {
  // Where fields 0 to 7 start (fields are separated by single spaces); only
  // the first eight matter.
  std::array<size_t, 8> starts{};
  size_t fields = 1;
  for (size_t i = 0; i < line.size() && fields < starts.size(); ++i) {
    if (line[i] == ' ') starts[fields++] = i + 1;
  }
  auto field = [&](size_t n) {
    const size_t end = n + 1 < fields ? starts[n + 1] - 1 : line.find(' ', starts[n]);
    return line.substr(starts[n], end == std::string_view::npos ? std::string_view::npos : end - starts[n]);
  };
  if (fields < 6) return std::nullopt;
  // A day of month below 10 is padded with a space, which makes field 1 empty.
  const size_t k = field(1).empty() ? 7 : 6;
  const std::string_view facility = field(k - 2);
  if (facility.substr(0, facility.find(':')) != "kernel") return std::nullopt;
  if (!IsLogTime(field(0), field(k - 5), field(k - 4))) return std::nullopt;
  if (fields < k) return std::nullopt;  // no field k-1
  size_t first = k - 1;
  if (HasUptimeStamp(field(k - 1))) ++first;
  if (first >= fields) return line.substr(line.size());  // nothing after the stamp
  return line.substr(starts[first]);
}

std::optional<std::string> errorKeywordMatch(std::string_view message) {
  auto rules = watched::KlogConfPointer.Items();
  if (rules->empty()) {
    log::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return std::nullopt;
  }
  std::lock_guard lock(compiledMu);
  if (compiled.rules != rules) Compile(std::move(rules));
  for (size_t i = 0; i < compiled.expressions.size(); ++i) {
    const RE2* expression = compiled.expressions[i].get();
    if (expression != nullptr && RE2::PartialMatch(message, *expression)) return (*compiled.rules)[i].Name;
  }
  return std::nullopt;
}

void KernelLogCollector::Add(const std::string& name) {
  std::lock_guard lock(mu_);
  ++hits_[name];
}

std::map<std::string, int64_t, std::less<>> KernelLogCollector::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(hits_, {});
}

// The lines present when the file is (re)opened up to the recorded one were
// processed before: with a record, processing starts after its first
// occurrence; without one, or when it is not found, after every line present
// now, except that a file of exactly one line is processed whole.
int64_t kernelLogSkipOffset(const std::string& messagesPath, const std::string& recordPath) {
  auto record = ReadRecord(recordPath);
  if (!record) {
    log::ERRORF("[sys][CollectKernelLog] Read kernel.record failed,error: {}\n", record.error());
    const int64_t offset = CountLines(messagesPath);
    log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record file offset: {}\n",
               offset);
    return offset;
  }
  if (auto found = FindLine(messagesPath, *record)) {
    log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, found [{}] in messages offset: {}\n", *record,
               *found);
    return *found;
  }
  const int64_t lines = CountLines(messagesPath);
  const int64_t offset = lines == 1 ? 0 : lines;
  log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found [{}] in messages offset: {}\n", *record,
             offset);
  return offset;
}

void processKernelLogLine(const std::string& line, const std::string& recordPath) {
  const auto message = analysisKlogString(line);
  if (!message) return;
  if (auto name = errorKeywordMatch(*message)) {
    log::DEBUGF("[sys][CollectKernelLog] match success update alarm,{}\n", line);
    kernelLogAlarm.Add(*name);
  }
  if (auto saved = WriteRecord(recordPath, line); !saved) {
    log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: {}\n", saved.error());
  }
}

void CollectKernelLog(const std::string& logDir) {
  // Woken by the refresh that sets the flag, rather than testing it every
  // three seconds: the follower starts as soon as there are rules.
  watched::KlogConfInited.wait(false);
  log::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  collectKernelLog(kKernelLogPath, klogRecordPath(logDir), {});
}

void collectKernelLog(const std::string& messagesPath, const std::string& recordPath, const std::stop_token& stop) {
  auto follower = sys::FileFollower::Start(messagesPath);
  if (!follower) {
    log::ERRORF("[sys][CollectKernelLog] Tail file, error: {}\n", follower.error());
    return;
  }
  std::stop_callback onStop(stop, [&] { (*follower)->Stop(); });
  int64_t skip = 0;
  while (auto line = (*follower)->Next()) {
    if (line->number == 1) {
      log::INFOF("[sys][CollectKernelLog] Tail file, firstopen or reopen\n");
      skip = kernelLogSkipOffset(messagesPath, recordPath);
    }
    if (line->number <= skip) continue;
    processKernelLogLine(line->text, recordPath);
  }
}

std::optional<std::vector<MetricValue>> KernelLog() {
  // The rules first, then the hits: the two locks are never held together.
  const auto rules = watched::KlogConfPointer.Items();
  const auto hits = kernelLogAlarm.Take();
  std::vector<MetricValue> values;
  for (const watched::KlogConf& rule : *rules) {
    const std::string tag = "type=" + rule.ShortName;
    const auto found = hits.find(rule.Name);
    const int64_t count = found == hits.end() ? 0 : found->second;
    if (count == 0) values.push_back(NewMetricValue("sys.host.kernel.log", "gauge", {tag}, 0));
    for (int64_t i = 0; i < count; ++i) values.push_back(NewMetricValue("sys.host.kernel.log", "gauge", {tag}, 1));
  }
  return values;
}

}  // namespace agent::funcs
