#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace agent::common::file {

bool IsExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ToString(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return Fail(fmt::format("read {}: file larger than {} bytes", path, limit));
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

namespace {

struct KeptOpen {
  int fd = -1;
  size_t lastSize = 0;  // the size of the last read, to size the next one
  uint64_t lastUse = 0;
};

// The whole file from its start through `file`'s descriptor, into `text`
// (its storage is reused: a collector reading every second allocates nothing).
Result<> ReadFromStart(const std::string& path, KeptOpen& file, std::string& text, size_t limit) {
  static const size_t halfPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 2;
  size_t size = 0;
  size_t room = std::min(std::max<size_t>(file.lastSize + 1024, 4096), limit + 1);
  for (;;) {
    // Grown without zero-filling: the read writes what is kept.
    text.resize_and_overwrite(room, [](char*, size_t n) { return n; });
    const size_t asked = room - size;
    ssize_t n = ::pread(file.fd, text.data() + size, asked, static_cast<off_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      text.clear();
      return std::unexpected(ErrnoError("read " + path, errno));
    }
    size += static_cast<size_t>(n);
    if (size > limit) {
      text.clear();
      return Fail(fmt::format("read {}: file larger than {} bytes", path, limit));
    }
    // The kernel's sequence files (/proc/net/dev, /proc/diskstats) end a read
    // early only at their end or when the next record would overflow their
    // page-sized buffer; their records are lines far shorter than half a page.
    // So a read that is short by that much is the end, and saves the empty read.
    if (n == 0 || (static_cast<size_t>(n) < asked && static_cast<size_t>(n) <= halfPage)) break;
    if (size == room) room = std::min(room * 2, limit + 1);
  }
  text.resize(size);
  file.lastSize = size;
  return {};
}

}  // namespace

Result<> ReadKeptOpen(const std::string& path, std::string& text, size_t limit) {
  static std::mutex mu;
  static auto& files = *new std::unordered_map<std::string, KeptOpen>;  // never freed: used until exit
  static uint64_t uses = 0;
  std::lock_guard lock(mu);
  auto found = files.find(path);
  if (found == files.end()) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || (fs.f_type != PROC_SUPER_MAGIC && fs.f_type != SYSFS_MAGIC)) {
      KeptOpen once{fd};
      auto read = ReadFromStart(path, once, text, limit);
      ::close(fd);
      return read;
    }
    if (files.size() >= kKeptOpenFiles) {
      auto oldest = std::min_element(files.begin(), files.end(),
                                     [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
      ::close(oldest->second.fd);
      files.erase(oldest);
    }
    found = files.emplace(path, KeptOpen{fd}).first;
  }
  found->second.lastUse = ++uses;
  if (auto read = ReadFromStart(path, found->second, text, limit)) return read;
  ::close(found->second.fd);
  files.erase(found);
  auto fresh = ToString(path, limit);
  if (!fresh) return std::unexpected(fresh.error());
  text = std::move(*fresh);
  return {};
}

Result<> WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError(name.empty() ? "write" : fmt::format("write {}", name), errno));
    if (n == 0) return Fail(name.empty() ? "write: nothing written" : fmt::format("write {}: nothing written", name));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> WriteFile(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  if (auto written = WriteAll(fd, text, path); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return std::unexpected(ErrnoError("close " + path, errno));
  return {};
}

Result<> ForEachEntry(const std::string& dir, const std::function<void(int dirFd, const char* name)>& fn) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::unexpected(ErrnoError("open " + dir, errno));
  const int dirFd = ::dirfd(stream);
  // readdir() tells its end from an error only through errno.
  errno = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own; readdir is safe on it.
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") fn(dirFd, entry->d_name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(ErrnoError("readdirent " + dir, err));
  return {};
}

Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  auto listed = ForEachEntry(dir, [&](int, const char* name) { names.emplace_back(name); });
  if (!listed) return std::unexpected(listed.error());
  std::sort(names.begin(), names.end());
  return names;
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

Result<std::string> ToTrimString(const std::string& path, size_t limit) {
  auto text = ToString(path, limit);
  if (!text) return text;
  return std::string(Trim(*text));
}

const Error& EndOfFile() {
  static const Error eof("EOF");
  return eof;
}

bool IsEndOfFile(const Error& error) { return &error == &EndOfFile() || error.text() == EndOfFile().text(); }

const Error& LineTooLong() {
  static const Error tooLong("line too long");
  return tooLong;
}

bool IsLineTooLong(const Error& error) { return &error == &LineTooLong() || error.text() == LineTooLong().text(); }

BufferedReader::BufferedReader(int fd, size_t bufferSize, size_t maxLine)
    : fd_(fd),
      buffer_(bufferSize, '\0'),
      maxLine_(maxLine),
      // Room for a line at the bound and its "\r\n", so that its end is seen.
      maxBuffer_(maxLine > kUnboundedLine - 2 ? kUnboundedLine : std::max(bufferSize, maxLine + 2)) {}

bool BufferedReader::Fill(Error& error) {
  if (start_ > 0) {  // move the unread rest to the front
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A long line grows the buffer, up to the bound.
  if (end_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, maxBuffer_));
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoError("read", errno);
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

Result<std::string> BufferedReader::ReadLine() {
  lastUnterminated_ = false;
  size_t searched = 0;  // leading bytes of the pending text known to hold no line feed
  for (;;) {
    const std::string_view pending(buffer_.data() + start_, end_ - start_);
    const size_t nl = pending.find('\n', searched);
    if (nl != std::string_view::npos) {
      start_ += nl + 1;
      std::string_view line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (std::exchange(skipping_, false) || line.size() > maxLine_) return std::unexpected(LineTooLong());
      return std::string(line);
    }
    if (eof_) {
      if (pending.empty() && !skipping_) return std::unexpected(EndOfFile());
      start_ = end_;
      lastUnterminated_ = true;
      if (std::exchange(skipping_, false) || pending.size() > maxLine_) return std::unexpected(LineTooLong());
      return std::string(pending);
    }
    // Past the bound even if "\r\n" came next: drop what was read of the line.
    if (skipping_ || (pending.size() > 1 && pending.size() - 2 >= maxLine_)) {
      skipping_ = true;
      start_ = end_ = 0;
      searched = 0;
    } else {
      searched = pending.size();
    }
    Error error;
    if (!Fill(error)) return std::unexpected(error);
  }
}

}  // namespace agent::common::file
