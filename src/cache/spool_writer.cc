#include "cache/spool_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "common/expiring_cache.h"
#include "common/file.h"
#include "common/format.h"
#include "config/config.h"
#include "define/counters.h"
#include "talvern/log/log.h"

namespace agent::cache {
namespace {

constexpr size_t kWriteBufferSize = 4096;

using FileStates = common::ExpiringCache<std::string, std::shared_ptr<FileStateLock>>;

FileStates& FileStateMap() {
  // Never destroyed: refill tasks may read the marks while the process ends.
  static auto* map = new FileStates(std::chrono::hours(1), std::chrono::hours(10));
  return *map;
}

// Marks a file as being written for as long as it lives.
class WritingMark {
 public:
  explicit WritingMark(std::string name) : name_(std::move(name)) {
    if (!name_.empty()) ModifyFileState(name_, Lock);
  }
  ~WritingMark() {
    if (!name_.empty()) ModifyFileState(name_, UnLock);
  }
  WritingMark(const WritingMark&) = delete;
  WritingMark& operator=(const WritingMark&) = delete;

 private:
  std::string name_;
};

// The writer's state: writes take turns under `mu`, and each directory keeps
// its own current file (its name as a number), so that one path's file never
// decides where the other path writes.
struct Writer {
  std::mutex mu;
  std::map<std::string, int64_t> current;
  // Batches dropped for want of a spool directory, since the last line about them.
  int64_t droppedSinceLine = 0;
  int64_t lastDroppedLine = 0;
};

Writer& TheWriter() {
  // Never destroyed: a task may still write while the process exits.
  static auto* writer = new Writer;
  return *writer;
}

constexpr int64_t kDroppedLinePeriod = 60;

// A path without a spool directory drops its batches; one line a minute says how many.
void NoteDropped(Writer& writer, int64_t count, int64_t now) {
  define::SpoolDroppedNum += count;
  writer.droppedSinceLine += count;
  if (writer.lastDroppedLine != 0 && SecondsBetween(now, writer.lastDroppedLine) < kDroppedLinePeriod) return;
  log::ERRORF("[cache][startToStore] no spool directory configured: {} values dropped since the last line\n",
              writer.droppedSinceLine);
  writer.droppedSinceLine = 0;
  writer.lastDroppedLine = now;
}

Result<> MakeSpoolDir(const std::string& dir) {
  if (common::file::IsExist(dir)) return {};
  std::error_code error;
  std::filesystem::create_directories(dir, error);  // 0777 before the umask
  if (error) return Fail(error.message());
  return {};
}

// The records of a spool file: its line feeds.
int64_t CountRecords(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t count = 0;
  char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    count += std::count(buffer, buffer + n, '\n');
  }
  ::close(fd);
  return count;
}

// The length of the valid UTF-8 sequence at the start of `text`; 0 when the
// bytes there are not one (overlong forms and surrogates included).
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byte(1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

// A JSON string. Bytes that are not UTF-8 become U+FFFD, so that every line
// stays readable JSON.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t length = Utf8SequenceLength(text.substr(i)); length > 0) {
        i += length;
        continue;
      }
    }
    out.append(text.substr(plain, i - plain));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        else out += "\\ufffd";
    }
    plain = ++i;
  }
  out.append(text.substr(plain));
  out += '"';
}

template <class Number>
void AppendNumber(std::string& out, Number number) {
  char text[32];
  // A double gets its shortest form that reads back to the same value.
  out.append(text, std::to_chars(text, text + sizeof text, number).ptr);
}

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t SecondsBetween(int64_t later, int64_t earlier) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(later, earlier, &difference)) return difference;
  return later < earlier ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

bool AppendSpoolRecord(std::string& out, const MetricValue& value) {
  if (!std::isfinite(value.value())) return false;
  out += '{';
  bool first = true;
  const auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  };
  // Empty texts and zero numbers are left out.
  const auto text = [&](std::string_view name, const std::string& field) {
    if (field.empty()) return;
    key(name);
    AppendJsonString(out, field);
  };
  const auto number = [&](std::string_view name, auto field) {
    if (field == 0) return;
    key(name);
    AppendNumber(out, field);
  };
  text("Metric", value.metric());
  text("Endpoint", value.endpoint());
  text("Tags", value.tags());
  number("Value", value.value());
  number("Timestamp", value.timestamp());
  text("MetricType", value.metrictype());
  number("Frequency", value.frequency());
  out += "}\n";
  return true;
}

Result<int64_t> ParseSpoolName(std::string_view name) {
  std::string_view digits = name;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", name));
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = name.starts_with('-') ? name : digits;
  int64_t time = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), time);
  if (error != std::errc()) return Fail(fmt::format("parsing \"{}\": value out of range", name));
  return time;
}

Result<std::vector<SpoolFile>> ListSpoolFiles(const std::string& dir, std::string_view tag) {
  std::vector<SpoolFile> files;
  auto listed = common::file::ForEachEntry(dir, [&](int dirFd, const char* entry) {
    const std::string_view name = entry;
    if (name == kJournalName || name == kJournalCopyName || name == kRejectedName || name == kDamagedDirName) return;
    auto time = ParseSpoolName(name);
    if (!time) {
      log::ERRORF("{} Invalid file Name: {}, err: {}\n", tag, name, time.error());
      return;
    }
    struct stat info {};
    if (::fstatat(dirFd, entry, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      log::ERRORF("{} Invalid file Name: {}, err: is a directory\n", tag, name);
      return;
    }
    files.push_back({*time, std::string(name)});
  });
  if (!listed) {
    log::ERRORF("{} Find data dir err: {}\n", tag, listed.error());
    return std::unexpected(listed.error());
  }
  return files;
}

Result<> CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  ::close(fd);
  return {};
}

std::string getDataFileName(const std::string& dir, int64_t now) {
  if (auto made = MakeSpoolDir(dir); !made) {
    log::ERRORF("[cache][getDataFileName] Create directory: {}, err: {}\n", dir, made.error());
    return "";
  }
  auto files = ListSpoolFiles(dir, "[cache][getDataFileName]");
  if (!files) return "";
  if (!files->empty()) {
    int64_t newest = std::numeric_limits<int64_t>::min();
    for (const auto& file : *files) newest = std::max(newest, file.time);
    // The newest file is still open for appending.
    if (SecondsBetween(now, newest) <= config::Config()->resend.splittime) return std::to_string(newest);
  }
  std::string name = std::to_string(now);
  const std::string path = dir + "/" + name;
  if (auto created = CreateFile(path); !created) {
    log::ERRORF("[cache][getDataFileName] Create file {} err: {}\n", path, created.error());
    return "";
  }
  return name;
}

bool startToStore(const MetricBatch& batch, const std::string& dir, int64_t now) {
  Writer& writer = TheWriter();
  std::lock_guard lock(writer.mu);
  const int64_t count = batch.size();
  if (dir.empty()) {
    // Nothing is written outside the configured directories.
    NoteDropped(writer, count, now);
    return false;
  }
  // Made again whenever it is gone, at any write.
  if (auto made = MakeSpoolDir(dir); !made) {
    log::ERRORF("[cache][startToStore] Create directory: {}, err: {}, {} values not written\n", dir, made.error(),
                count);
    define::SpoolFailedNum += count;
    return false;
  }
  const auto config = config::Config();
  int64_t& current = writer.current[dir];
  if (current == 0 || SecondsBetween(now, current) > config->resend.splittime) {
    // Without a name from the directory (it cannot be listed, or the file not
    // created), a new file named by now: never a file the refill may be
    // sending or would delete as expired.
    const std::string found = getDataFileName(dir, now);
    current = found.empty() ? now : ParseSpoolName(found).value_or(now);
  }
  const bool stored = StoreThroughBuff(dir + "/" + std::to_string(current), batch);
  if (!stored) define::SpoolFailedNum += count;
  if (config->resend.max_bytes > 0) BoundSpool(dir, config->resend.max_bytes);
  return stored;
}

int64_t CurrentSpoolFile(const std::string& dir) {
  Writer& writer = TheWriter();
  std::lock_guard lock(writer.mu);
  auto found = writer.current.find(dir);
  return found == writer.current.end() ? 0 : found->second;
}

void ForgetCurrentSpoolFiles() {
  Writer& writer = TheWriter();
  std::lock_guard lock(writer.mu);
  writer.current.clear();
  writer.droppedSinceLine = 0;
  writer.lastDroppedLine = 0;
}

bool StoreThroughBuff(const std::string& path, const MetricBatch& values) {
  const WritingMark mark(path.substr(path.rfind('/') + 1));  // npos + 1 is 0: the whole path
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: {}, {} values not written\n",
                ErrnoError("open " + path, errno), values.size());
    return false;
  }
  const off_t before = ::lseek(fd, 0, SEEK_END);
  std::string buffer;
  buffer.reserve(2 * kWriteBufferSize);
  Result<> written;
  for (const MetricValue& value : values) {
    if (!AppendSpoolRecord(buffer, value)) continue;
    // Whole buffers go out as they fill; the rest waits for more values.
    if (buffer.size() >= kWriteBufferSize) {
      const size_t whole = buffer.size() - buffer.size() % kWriteBufferSize;
      written = common::file::WriteAll(fd, std::string_view(buffer).substr(0, whole));
      if (!written) break;
      buffer.erase(0, whole);
    }
  }
  if (written && !buffer.empty()) written = common::file::WriteAll(fd, buffer);
  if (!written) {
    // A cut record would spoil the line after it: the batch goes whole or not at all.
    if (before >= 0) (void)::ftruncate(fd, before);
    log::ERRORF("[cache][storeThroughBuff] Write data: {} values not written, file: {}, error: {}\n", values.size(),
                path, written.error());
  }
  ::close(fd);
  return written.has_value();
}

void StoreRejected(const MetricValue& value, const std::string& dir, std::string_view reason) {
  std::string record;
  if (!AppendSpoolRecord(record, value)) record = value.metric() + "\n";  // no JSON form: its name tells enough
  Writer& writer = TheWriter();
  std::lock_guard lock(writer.mu);
  const std::string path = dir + "/" + std::string(kRejectedName);
  std::string kept = "not kept: the file is full";
  struct stat info {};
  const int64_t size = ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
  if (dir.empty()) {
    kept = "not kept: no spool directory";
  } else if (size + static_cast<int64_t>(record.size()) <= kRejectedMaxBytes && MakeSpoolDir(dir)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && common::file::WriteAll(fd, record)) kept = "kept in " + path;
    if (fd >= 0) ::close(fd);
  }
  record.pop_back();  // its line feed
  log::ERRORF("[cache][StoreRejected] the transfer server refused a value ({}): {}: {}\n", kept,
              common::Excerpt(record), reason);
}

void RemoveOldestBeyond(
    const std::string& dir, int64_t maxBytes, std::string_view tag,
    const std::function<bool(const std::string& path, const SpoolFile& file, int64_t bytes)>& remove) {
  auto files = ListSpoolFiles(dir, tag);
  if (!files) return;
  struct Sized {
    SpoolFile file;
    int64_t bytes;
  };
  std::vector<Sized> sized;
  int64_t total = 0;
  for (SpoolFile& file : *files) {
    struct stat info {};
    if (::stat((dir + "/" + file.name).c_str(), &info) != 0) continue;
    total += info.st_size;
    sized.push_back({std::move(file), info.st_size});
  }
  std::sort(sized.begin(), sized.end(), [](const Sized& a, const Sized& b) { return a.file.time < b.file.time; });
  for (const Sized& oldest : sized) {
    if (total <= maxBytes) break;
    if (remove(dir + "/" + oldest.file.name, oldest.file, oldest.bytes)) total -= oldest.bytes;
  }
}

void BoundSpool(const std::string& dir, int64_t maxBytes) {
  RemoveOldestBeyond(
      dir, maxBytes, "[cache][BoundSpool]", [&](const std::string& path, const SpoolFile& file, int64_t) {
        const int64_t records = CountRecords(path);
        if (::unlink(path.c_str()) != 0) {
          log::ERRORF("[cache][BoundSpool] remove file err: {}\n", ErrnoError("remove " + path, errno));
          return false;
        }
        define::SpoolRemovedNum += records;
        log::ERRORF(
            "[cache][BoundSpool] spool {} over resend.max_bytes {}: removed the oldest file {}, {} values lost\n", dir,
            maxBytes, file.name, records);
        return true;
      });
}

void ModifyFileState(const std::string& name, bool flag) {
  FileStates& map = FileStateMap();
  std::shared_ptr<FileStateLock> state;
  if (auto found = map.Get(name)) {
    state = std::move(*found);
    std::lock_guard lock(state->mu);
    state->IsWriting = flag;
  } else {
    state = std::make_shared<FileStateLock>();
    state->IsWriting = flag;
    state->FileName = name;
  }
  map.Set(name, std::move(state));  // restarts the entry's lifetime
}

bool GetFileState(const std::string& name) {
  auto found = FileStateMap().Get(name);
  return found && (*found)->IsWriting.load();
}

}  // namespace agent::cache
