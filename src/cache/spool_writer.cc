#include "cache/spool_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/expiring_cache.h"
#include "common/file.h"
#include "config/config.h"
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

// Writes the first `count` bytes of `buffer` and removes them from it. A
// failure is logged with the value being written; those bytes are lost.
void WriteOut(int fd, std::string& buffer, size_t count, const MetricValue& value) {
  size_t written = 0;
  while (written < count) {
    ssize_t n = ::write(fd, buffer.data() + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const Error error = n < 0 ? ErrnoError("write", errno) : Error("write: nothing written");
      log::ERRORF("[cache][storeThroughBuff] Write data: {} error: {}\n", value.ShortDebugString(), error);
      break;
    }
    written += static_cast<size_t>(n);
  }
  buffer.erase(0, count);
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
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    const Error error = ErrnoError("open " + dir, errno);
    log::ERRORF("{} Find data dir err: {}\n", tag, error);
    return std::unexpected(error);
  }
  std::vector<SpoolFile> files;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto time = ParseSpoolName(name);
    if (!time) {
      log::ERRORF("{} Invalid file Name: {}, err: {}\n", tag, name, time.error());
      continue;
    }
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      directory = ::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (directory) {
      log::ERRORF("{} Invalid file Name: {}, err: is a directory\n", tag, name);
      continue;
    }
    files.push_back({*time, std::string(name)});
  }
  ::closedir(stream);
  return files;
}

Result<> CreateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  ::close(fd);
  return {};
}

std::string getDataFileName(const std::string& dir, int64_t now) {
  if (!common::file::IsExist(dir)) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);  // 0777 before the umask
    if (error) {
      log::ERRORF("[cache][getDataFileName] Create directory: {}, err: {}\n", dir, error.message());
      return "";
    }
  }
  auto files = ListSpoolFiles(dir, "[cache][getDataFileName]");
  if (!files) return "";
  if (!files->empty()) {
    int64_t newest = std::numeric_limits<int64_t>::min();
    for (const auto& file : *files) newest = std::max(newest, file.time);
    // The newest file is still open for appending.
    if (SecondsBetween(now, newest) <= config::Config()->resend.splittime) return std::to_string(newest);
  }
  const std::string name = std::to_string(now);
  const std::string path = dir + "/" + name;
  if (auto created = CreateFile(path); !created) {
    log::ERRORF("[cache][getDataFileName] Create file {} err: {}\n", path, created.error());
    return "";
  }
  storeTimeStamp = now;
  return name;
}

void startToStore(const MetricBatch& batch, const std::string& dir, int64_t now) {
  const int64_t last = storeTimeStamp.load();
  std::string name = std::to_string(last);
  if (last == 0 || SecondsBetween(now, last) > config::Config()->resend.splittime) {
    if (std::string found = getDataFileName(dir, now); !found.empty()) {
      name = std::move(found);
    } else if (last == 0) {
      // No file of this process to fall back on; a file named 0 would be
      // deleted unsent as expired.
      name = std::to_string(now);
    }
  }
  StoreThroughBuff(dir + "/" + name, batch);
}

void StoreThroughBuff(const std::string& path, const MetricBatch& values) {
  const WritingMark mark(path.substr(path.rfind('/') + 1));  // npos + 1 is 0: the whole path
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: {}\n", ErrnoError("open " + path, errno));
    return;
  }
  std::string buffer;
  buffer.reserve(2 * kWriteBufferSize);
  const MetricValue* last = nullptr;  // the value whose record ends the buffer
  for (const MetricValue& value : values) {
    if (!AppendSpoolRecord(buffer, value)) continue;
    last = &value;
    // Whole buffers go out as they fill; the rest waits for more values.
    if (buffer.size() >= kWriteBufferSize) {
      WriteOut(fd, buffer, buffer.size() - buffer.size() % kWriteBufferSize, value);
    }
  }
  if (!buffer.empty()) WriteOut(fd, buffer, buffer.size(), *last);
  ::close(fd);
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
