/*
 * Sends spooled values again: a timer task lists the spool files of a directory, turns each line
 * back into a value and delivers the values in batches on the main or the gray path. A pass takes
 * the files from newest to oldest, and a file it reads is removed or moved aside only after its
 * last batch was delivered, so a failed send leaves it whole for a later pass. LatestFileName is
 * the state shared between steps: the pass sets it, and the retry loop for a failing batch ends
 * once the newest file listed in the main spool directory differs from it. The pauses around sends
 * go through one replaceable hook.
 */
#include "cache/fill_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <utility>

#include "cache/senders.h"
#include "cache/spool_writer.h"
#include "common/file.h"
#include "common/format.h"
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

// A file of 2500 readable records goes out as two batches of 1000 inside the read loop and one of
// 500 after it.
constexpr int kRefillBatchSize = 1000;
// Read errors that end a file's pass; the file stays for a later pass.
constexpr int kMaxReadErrors = 10;

// The hook lives in a function-local static, so it is built with its default on first use,
// whichever of Pause or SetRefillPause comes first.
RefillPause& CurrentPause() {
  static RefillPause pause = [](milliseconds duration) { common::DeliveryPause(duration); };
  return pause;
}

void Pause(milliseconds duration) { CurrentPause()(duration); }

// The whole path is searched, so the directory's name decides as well as the file's. An empty
// result stands for the main path.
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

  // On false, part of the line is used up and `out` may be partly filled, so the caller has to
  // start again from the whole line. Keys that are absent leave their fields cleared; `{}` reads
  // as a cleared record.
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
      // The case labels are indexes into kKeys, and the increment retires the key just matched.
      // After "Endpoint" (index 1) the search goes on from 2, so a later "Metric" or a second
      // "Endpoint" runs off the end and the line goes to the JSON decoder.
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
    // Anything after the closing brace refuses the line, even when the record itself was read.
    return rest_.empty();
  }

 private:
  // The order is that of the case labels in Read; changing one without the other would put texts
  // and numbers into the wrong fields.
  static constexpr std::string_view kKeys[] = {"Metric",    "Endpoint",   "Tags",     "Value",
                                               "Timestamp", "MetricType", "Frequency"};

  bool Take(char c) {
    if (!rest_.starts_with(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // The plain bytes up to `end`, which is consumed.
  bool Until(char end, std::string_view& text) {
    // Escapes are not looked at here. That is enough for keys, since one spelled with a backslash
    // matches nothing in kKeys and is refused.
    const size_t at = rest_.find(end);
    if (at == std::string_view::npos) return false;
    text = rest_.substr(0, at);
    rest_.remove_prefix(at + 1);
    return true;
  }

  // Copies runs of plain bytes and decodes the escape between two runs, until the closing quote. A
  // control byte or one of 0x80 and above ends the run without being a quote or a backslash, so
  // the text is refused.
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
      // The two tables run in parallel: `n` is at index 5 of kEscaped, and index 5 of kMeant is
      // the newline.
      out += kMeant[escape];
      rest_.remove_prefix(1);
    }
  }

  // A JSON number token: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::string_view Number(bool& whole) {
    // Reading `-12.5e3,` gives the token `-12.5e3`, clears `whole` and leaves the comma for Read.
    // A malformed number gives an empty token with nothing consumed, which Convert refuses.
    size_t at = 0;
    const auto digits = [&] {
      const size_t start = at;
      while (at < rest_.size() && rest_[at] >= '0' && rest_[at] <= '9') ++at;
      return at - start;
    };
    if (at < rest_.size() && rest_[at] == '-') ++at;
    const bool leadingZero = at < rest_.size() && rest_[at] == '0';
    const size_t intDigits = digits();
    // `0` and `-0.5` have one integer digit and pass; `007` starts with a zero and has three, so
    // it is no JSON number.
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

  // `3.0` and `1e3` are refused here although their values are whole, and are left to the JSON
  // decoder. `whole` may be tested only after Number has run, which the order of the two
  // conditions ensures.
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
    // The whole token must be used: for an integer, from_chars would stop at the point of `1.5`
    // and report success with 1.
    return error == std::errc() && end == token.data() + token.size();
  }

  std::string_view rest_;
};

// The lines of one file that could not be read as records: all are counted,
// the first is kept for the file's one log line, cut and escaped like its
// error, which may quote the line.
struct Unreadable {
  int64_t count = 0;
  std::string first;
  std::string firstError;

  void Add(std::string_view line, const Error& error) {
    // The process-wide counter goes up for each line, before the early return that keeps only the
    // first text.
    ++define::UnmarshalFailedNum;
    if (count++ > 0) return;
    first = common::Excerpt(line);
    firstError = common::Excerpt(error.text());
  }
};

// Removes the oldest files of `damaged` until it holds at most kDamagedMaxBytes.
void BoundDamaged(const std::string& damaged) {
  RemoveOldestBeyond(damaged, kDamagedMaxBytes, "[cache][ReadThroughBuff]",
                     [&](const std::string& path, const SpoolFile&, int64_t bytes) {
                       if (::unlink(path.c_str()) != 0) {
                         log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n",
                                     ErrnoError("remove " + path, errno));
                         return false;
                       }
                       log::ERRORF("[cache][ReadThroughBuff] removed {} ({} bytes) to keep {} within {} bytes\n", path,
                                   bytes, damaged, kDamagedMaxBytes);
                       return true;
                     });
}

// Moves a delivered file that held unreadable lines into damaged/ beside it,
// where it can be looked at; one that cannot be moved is deleted, so that its
// good records are not sent again.
void MoveAside(const std::string& path, int64_t unreadable) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string damaged = dir + "/" + std::string(kDamagedDirName);
  // Without a slash, npos + 1 wraps to 0, so the whole path serves as the file name, in keeping
  // with the "." chosen for `dir`.
  const std::string target = damaged + "/" + path.substr(slash + 1);
  const auto moved = [&]() -> Result<> {
    // EEXIST is the normal case once an earlier file has been moved here.
    if (::mkdir(damaged.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(ErrnoError("mkdir " + damaged, errno));
    }
    if (::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(ErrnoError("rename " + path, errno));
    return {};
  }();
  if (!moved) {
    log::ERRORF("[cache][ReadThroughBuff] {} records of {} could not be read, deleted: {}\n", unreadable, path,
                moved.error());
    if (::unlink(path.c_str()) != 0) {
      log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", ErrnoError("remove " + path, errno));
    }
    return;
  }
  log::ERRORF("[cache][ReadThroughBuff] {} records of {} could not be read, moved to {}\n", unreadable, path, target);
  BoundDamaged(damaged);
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  // A copy would close the same descriptor a second time, by then perhaps in use for another file.
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

// The assignment takes no lock, so it has to happen before a refill task that may call the hook is
// running.
void SetRefillPause(RefillPause pause) { CurrentPause() = std::move(pause); }

// Tries the quick reader first and decodes from the full line again when it refuses. On failure
// `out` may hold fragments of the record; ReadThroughBuff therefore removes the value from its
// batch.
Result<> ParseSpoolRecord(std::string_view line, MetricValue& out) {
  if (WriterFormReader(line).Read(out)) return {};
  auto record = common::DecodeJson<define::NumericValue>(line);
  if (!record) return Fail(std::move(record.error().text));
  define::MoveInto(*record, out);
  return {};
}

void FillPointTimmer(const std::string& dir, milliseconds interval, common::TickClock& clock) {
  // No directory has an empty name, so no pass would ever find a file, and
  // the directory is fixed for the life of the task: nothing to wake for.
  if (dir.empty()) return;
  // The task never ends and keeps `clock` by reference, so the clock must outlive it. The sleep
  // comes first and starts anew after each pass: the first pass runs one interval after the start,
  // and passes of one task do not overlap.
  common::StartTask("fill_point", [dir, interval, &clock] {
    for (;;) {
      clock.SleepFor(interval);
      fillPointPass(dir);
    }
  });
}

void fillPointPass(const std::string& dir) {
  const std::vector<int64_t> times = getFileNameArr(UnixNow(), dir);
  if (times.empty()) return;
  // Has to be set before the first file is read, because persistentSend compares against it to
  // decide whether to go on retrying.
  LatestFileName = times.back();
  for (auto time = times.rbegin(); time != times.rend(); ++time) {
    // The first file that fails ends the pass; the older ones wait for the next, which lists the
    // directory afresh and again starts with the newest.
    if (!ReadThroughBuff(dir + "/" + std::to_string(*time))) return;
  }
}

// Besides listing, this deletes files past the retention time, and so does each call from
// checkLatestFileChange. The result is in ascending order, so callers find the newest at the back.
// A missing or unreadable directory gives an empty list.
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
      // Both limits are exclusive: with a splittime of 60, a file aged 60 is still left out and
      // one aged 61 is listed. An age equal to the retention time does not yet delete the file.
      eligible.push_back(file.time);
    }
  }
  std::sort(eligible.begin(), eligible.end());
  return eligible;
}

// True means the file is dealt with and the pass may go on to the next one; false leaves the file
// in place and ends the pass.
bool ReadThroughBuff(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: {}\n", ErrnoError("open " + path, errno));
    return false;
  }
  const FileCloser closer(fd);
  const std::string_view direction = Direction(path);
  common::file::BufferedReader reader(fd, common::file::kReaderBufferSize, kMaxSpoolRecordBytes);
  MetricBatch batch;
  Unreadable unreadable;
  int readErrors = 0;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      if (common::file::IsEndOfFile(line.error())) break;
      if (common::file::IsLineTooLong(line.error())) {
        // There is no text to quote for an overlong record, so an empty line is noted with the
        // reason, and reading goes on with the next one.
        unreadable.Add({}, Error(fmt::format("record longer than {} bytes", kMaxSpoolRecordBytes)));
        continue;
      }
      log::ERRORF("[cache][ReadThroughBuff]  read file err: {}\n", line.error());
      // Errors are counted over the whole file, not in a row. At the tenth the batch being filled
      // is dropped unsent, which loses nothing because the file still holds its records.
      if (++readErrors == kMaxReadErrors) {
        log::ERRORF("[cache][ReadThroughBuff] {} read errors in {}, leaving it for a later pass\n", readErrors, path);
        return false;
      }
      continue;
    }
    // The record is parsed straight into the batch's own slot, so a failure must take that slot
    // out again or a half-read value would be sent.
    MetricValue* value = batch.Add();
    if (auto parsed = ParseSpoolRecord(*line, *value); !parsed) {
      batch.RemoveLast();
      unreadable.Add(*line, parsed.error());
      continue;
    }
    if (batch.size() < kRefillBatchSize) continue;
    if (sendData(batch, direction)) {
      // Only a send that succeeds at once pauses here; persistentSend has already paused before
      // each of its own attempts.
      Pause(seconds(common::RandInt(kRefillPauseBound)));
    } else if (!persistentSend(batch, direction, kRefillPauseBound)) {
      // The file stays whole; what was sent from it is sent again later.
      return false;
    }
    batch.Clear();
  }
  if (unreadable.count > 0) {
    log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: {}, err={}\n", unreadable.first,
                unreadable.firstError);
  }
  // Sends what remains below a full batch. This must succeed before the file is moved or deleted
  // below, or those last records would be lost.
  if (!sendData(batch, direction) && !persistentSend(batch, direction, kRefillPauseBound)) return false;
  if (unreadable.count > 0) {
    MoveAside(path, unreadable.count);
  } else if (::unlink(path.c_str()) != 0) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", ErrnoError("remove " + path, errno));
  }
  Pause(seconds(common::RandInt(kRefillPauseBound)));
  Pause(milliseconds(common::RandInt(1000)));
  return true;
}

bool sendData(MetricBatch& values, std::string_view direction) {
  const bool gray = direction == kGrayDirection;
  const auto pause = [](int64_t bound) { Pause(seconds(common::RandInt(bound))); };
  // One call is a whole round of attempts, counted in the retry counter of its path. The attempt
  // number reaches only the main sender.
  return AttemptWithRetries(gray ? define::TransferGrayRetryNum : define::TransferRetryNum, pause, [&](int attempt) {
    const auto send = [&](MetricBatch& batch) {
      const Senders& senders = CurrentSenders();
      // The same `send` serves the full batch and the parts tried by DeliverByHalves, so both take
      // the same path with the same attempt number.
      return gray ? senders.updateGray(batch) : senders.update(batch, attempt);
    };
    auto sent = send(values);
    if (sent) return true;
    // A batch refused for its content: the values the server takes go, and
    // the ones refused alone are set aside, so that they hold back no file.
    if (ClassifyFailure(sent.error()) == SendFailure::kContent) {
      const auto config = config::Config();
      if (DeliverByHalves(values, sent.error(), send, gray ? config->resend.datadirgray : config->resend.datadir)) {
        return true;
      }
    }
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt, direction);
    return false;
  });
}

// Retries without a limit on rounds for as long as the newest listed file stays the same, and
// returns false once it changes. The caller then gives up its file, so the next pass can begin
// with the new one.
bool persistentSend(MetricBatch& values, std::string_view direction, int64_t bound) {
  while (!checkLatestFileChange()) {
    Pause(seconds(common::RandInt(bound)));
    if (sendData(values, direction)) return true;
  }
  return false;
}

// An empty listing counts as no change, so retries go on. The test is for a different file, not a
// later one: the noted file leaving the list counts as a change too when others remain.
bool checkLatestFileChange() {
  const std::vector<int64_t> times = getFileNameArr(UnixNow(), config::Config()->resend.datadir);
  return !times.empty() && times.back() != LatestFileName.load();
}

}  // namespace agent::cache
