#include "cache/fill_point.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <thread>
#include <utility>

#include "cache/senders.h"
#include "cache/spool_writer.h"
#include "common/file.h"
#include "common/json_decode.h"
#include "common/random.h"
#include "common/task.h"
#include "config/config.h"
#include "define/counters.h"
#include "define/value_json.h"
#include "talvern/log/log.h"

namespace agent::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kRefillBatchSize = 1000;
// Read errors that end a file's pass; the file stays for a later pass.
constexpr int kMaxReadErrors = 10;

RefillPause& CurrentPause() {
  static RefillPause pause = common::DeliveryPause;
  return pause;
}

void Pause(milliseconds duration) { CurrentPause()(duration); }

std::string_view Direction(const std::string& path) {
  return path.find(kGrayDirection) != std::string::npos ? kGrayDirection : std::string_view();
}

// A quick reader for the exact form the spool writer produces: the keys
// spelled and ordered as written, no white space, ASCII texts with short
// escapes. It answers false for anything else, and the JSON decoder (more
// than ten times slower) takes the line; where both read a line they agree.
class WriterFormReader {
 public:
  explicit WriterFormReader(std::string_view line) : rest_(line) {}

  bool Read(MetricValue& out) {
    if (!Take('{')) return false;
    out.Clear();
    size_t next = 0;  // keys come in record order, each at most once
    for (bool first = true; !Take('}'); first = false) {
      if (!first && !Take(',')) return false;
      std::string_view key;
      if (!Take('"') || !Until('"', key) || !Take(':')) return false;
      while (next < std::size(kKeys) && kKeys[next] != key) ++next;
      if (next == std::size(kKeys)) return false;
      bool read = false;
      switch (next++) {
        case 0: read = Text(*out.mutable_metric()); break;
        case 1: read = Text(*out.mutable_endpoint()); break;
        case 2: read = Text(*out.mutable_tags()); break;
        case 3: read = Double(out); break;
        case 4: read = Integer(out, &MetricValue::set_timestamp); break;
        case 5: read = Text(*out.mutable_metrictype()); break;
        case 6: read = Integer(out, &MetricValue::set_frequency); break;
      }
      if (!read) return false;
    }
    return rest_.empty();
  }

 private:
  static constexpr std::string_view kKeys[] = {"Metric",    "Endpoint",   "Tags",     "Value",
                                               "Timestamp", "MetricType", "Frequency"};

  bool Take(char c) {
    if (!rest_.starts_with(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // The plain bytes up to `end`, which is consumed.
  bool Until(char end, std::string_view& text) {
    const size_t at = rest_.find(end);
    if (at == std::string_view::npos) return false;
    text = rest_.substr(0, at);
    rest_.remove_prefix(at + 1);
    return true;
  }

  bool Text(std::string& out) {
    if (!Take('"')) return false;
    for (;;) {
      size_t plain = 0;
      while (plain < rest_.size() && rest_[plain] != '"' && rest_[plain] != '\\' &&
             static_cast<unsigned char>(rest_[plain]) >= 0x20 && static_cast<unsigned char>(rest_[plain]) < 0x80) {
        ++plain;
      }
      out.append(rest_.substr(0, plain));
      rest_.remove_prefix(plain);
      if (Take('"')) return true;
      if (!Take('\\') || rest_.empty()) return false;
      constexpr std::string_view kEscaped = "\"\\/bfnrt", kMeant = "\"\\/\b\f\n\r\t";
      const size_t escape = kEscaped.find(rest_.front());
      if (escape == std::string_view::npos) return false;  // \u escapes among them
      out += kMeant[escape];
      rest_.remove_prefix(1);
    }
  }

  // A JSON number token: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::string_view Number(bool& whole) {
    size_t at = 0;
    const auto digits = [&] {
      const size_t start = at;
      while (at < rest_.size() && rest_[at] >= '0' && rest_[at] <= '9') ++at;
      return at - start;
    };
    if (at < rest_.size() && rest_[at] == '-') ++at;
    const bool leadingZero = at < rest_.size() && rest_[at] == '0';
    const size_t intDigits = digits();
    if (intDigits == 0 || (leadingZero && intDigits > 1)) return {};
    whole = true;
    if (at < rest_.size() && rest_[at] == '.') {
      ++at;
      whole = false;
      if (digits() == 0) return {};
    }
    if (at < rest_.size() && (rest_[at] == 'e' || rest_[at] == 'E')) {
      ++at;
      whole = false;
      if (at < rest_.size() && (rest_[at] == '+' || rest_[at] == '-')) ++at;
      if (digits() == 0) return {};
    }
    std::string_view token = rest_.substr(0, at);
    rest_.remove_prefix(at);
    return token;
  }

  bool Double(MetricValue& out) {
    bool whole = false;
    double value = 0;
    if (!Convert(Number(whole), value)) return false;  // out of range included
    out.set_value(value);
    return true;
  }

  bool Integer(MetricValue& out, void (MetricValue::*set)(int64_t)) {
    bool whole = false;
    int64_t value = 0;
    if (!Convert(Number(whole), value) || !whole) return false;
    (out.*set)(value);
    return true;
  }

  template <class T>
  static bool Convert(std::string_view token, T& value) {
    if (token.empty()) return false;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    return error == std::errc() && end == token.data() + token.size();
  }

  std::string_view rest_;
};

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

void SetRefillPause(RefillPause pause) { CurrentPause() = std::move(pause); }

Result<> ParseSpoolRecord(std::string_view line, MetricValue& out) {
  if (WriterFormReader(line).Read(out)) return {};
  auto record = common::DecodeJson<define::NumericValue>(line);
  if (!record) return Fail(std::move(record.error().text));
  define::MoveInto(*record, out);
  return {};
}

void FillPointTimmer(const std::string& dir, milliseconds interval) {
  // No directory has an empty name, so no pass would ever find a file, and
  // the directory is fixed for the life of the task: nothing to wake for.
  if (dir.empty()) return;
  common::StartTask("fill_point", [dir, interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      fillPointPass(dir);
    }
  });
}

void fillPointPass(const std::string& dir) {
  const std::vector<int64_t> times = getFileNameArr(UnixNow(), dir);
  if (times.empty()) return;
  LatestFileName = times.back();
  for (auto time = times.rbegin(); time != times.rend(); ++time) {
    if (!ReadThroughBuff(dir + "/" + std::to_string(*time))) return;
  }
}

std::vector<int64_t> getFileNameArr(int64_t now, const std::string& dir) {
  if (!common::file::IsExist(dir)) return {};
  auto files = ListSpoolFiles(dir, "[cache][getFileNameArr]");
  if (!files) return {};
  const auto config = config::Config();
  std::vector<int64_t> eligible;
  for (const SpoolFile& file : *files) {
    const int64_t age = SecondsBetween(now, file.time);
    if (age > config->resend.retentiontime) {
      const std::string path = dir + "/" + file.name;
      if (::unlink(path.c_str()) != 0) {
        log::ERRORF("[cache][getFileNameArr]  remove file err: {}\n", ErrnoError("remove " + path, errno));
      }
    } else if (!GetFileState(file.name) && age > config->resend.splittime) {
      eligible.push_back(file.time);
    }
  }
  std::sort(eligible.begin(), eligible.end());
  return eligible;
}

bool ReadThroughBuff(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: {}\n", ErrnoError("open " + path, errno));
    return false;
  }
  const FileCloser closer(fd);
  const std::string_view direction = Direction(path);
  common::file::BufferedReader reader(fd);
  MetricBatch batch;
  int readErrors = 0;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      if (common::file::IsEndOfFile(line.error())) break;
      log::ERRORF("[cache][ReadThroughBuff]  read file err: {}\n", line.error());
      if (++readErrors == kMaxReadErrors) {
        log::ERRORF("[cache][ReadThroughBuff] {} read errors in {}, leaving it for a later pass\n", readErrors, path);
        return false;
      }
      continue;
    }
    MetricValue* value = batch.Add();
    if (auto parsed = ParseSpoolRecord(*line, *value); !parsed) {
      batch.RemoveLast();
      ++UnmarshalFailedNum;
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: {}, err={}\n", *line, parsed.error());
      continue;
    }
    if (batch.size() < kRefillBatchSize) continue;
    if (sendData(batch, direction)) {
      Pause(seconds(common::RandInt(kRefillPauseBound)));
    } else if (!persistentSend(batch, direction, kRefillPauseBound)) {
      // The file stays whole; what was sent from it is sent again later.
      return false;
    }
    batch.Clear();
  }
  if (!sendData(batch, direction) && !persistentSend(batch, direction, kRefillPauseBound)) return false;
  if (::unlink(path.c_str()) != 0) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", ErrnoError("remove " + path, errno));
  }
  Pause(seconds(common::RandInt(kRefillPauseBound)));
  Pause(milliseconds(common::RandInt(1000)));
  return true;
}

bool sendData(MetricBatch& values, std::string_view direction) {
  const bool gray = direction == kGrayDirection;
  // The pause bound in seconds before attempts 1 and 2.
  constexpr int64_t kRetryPauseBound[] = {0, 5, 30};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      ++(gray ? define::TransferGrayRetryNum : define::TransferRetryNum);
      Pause(seconds(common::RandInt(kRetryPauseBound[attempt])));
    }
    const Senders& senders = CurrentSenders();
    if (gray ? senders.updateGray(values) : senders.update(values, attempt)) return true;
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt, direction);
  }
  return false;
}

bool persistentSend(MetricBatch& values, std::string_view direction, int64_t bound) {
  while (!checkLatestFileChange()) {
    Pause(seconds(common::RandInt(bound)));
    if (sendData(values, direction)) return true;
  }
  return false;
}

bool checkLatestFileChange() {
  const std::vector<int64_t> times = getFileNameArr(UnixNow(), config::Config()->resend.datadir);
  return !times.empty() && times.back() != LatestFileName.load();
}

}  // namespace agent::cache
