// File helpers shared by every module.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace agent::common::file {

// Whether the path can be examined (stat succeeds).
bool IsExist(const std::string& path);

// The whole file as text. Sizes from stat() are not trusted (many /proc files
// report 0 or 4096): the file is read to its end, at most `limit` bytes, and a
// larger file is an error. Interrupted reads are retried.
inline constexpr size_t kDefaultReadLimit = 64u << 20;
Result<std::string> ToString(const std::string& path, size_t limit = kDefaultReadLimit);

// The same, into `text`, for a file read again and again, such as the host's
// counters in /proc and /sys that collectors read every second: the
// descriptor stays open for the next call, one pread from the start replaces
// open, read, read and close, and `text` keeps its storage (callers keep one
// buffer per thread). Only files of the proc and sysfs file systems stay open: their
// reads fail once the kernel removes them, and a failed read closes the
// descriptor and reads the path anew (an interface created again under its
// name is found). Other files are read as by ToString. At most
// kKeptOpenFiles paths keep a descriptor, the most recently read ones. A kept
// descriptor stays in the namespaces it was opened in, which are the agent's
// for its whole life: it never changes its own (/proc/net and /sys/class/net
// read through a kept descriptor show what they showed when opened anew).
inline constexpr size_t kKeptOpenFiles = 64;
Result<> ReadKeptOpen(const std::string& path, std::string& text, size_t limit = kDefaultReadLimit);

// The same without surrounding white space.
Result<std::string> ToTrimString(const std::string& path, size_t limit = kDefaultReadLimit);

// Writes all of `data` to `fd`: short writes continue with the rest, an
// interrupted write is retried, and a write that takes nothing is an error
// (rather than a loop that never ends). Errors read "write <name>: ...".
Result<> WriteAll(int fd, std::string_view data, std::string_view name = {});

// Replaces the file's content with `text`, creating it with `mode` (before the
// umask). An error of close() counts too: some files (control groups) refuse
// a value only there.
Result<> WriteFile(const std::string& path, std::string_view text, mode_t mode);

// Calls `fn` with each entry of the directory but "." and "..", in the order
// the file system lists them. `dirFd` is the open directory (for the *at()
// calls) and `name` a NUL-terminated entry name; both live only for the call.
Result<> ForEachEntry(const std::string& dir, const std::function<void(int dirFd, const char* name)>& fn);

// The entry names of a directory but "." and "..", in name order.
Result<std::vector<std::string>> ListDirectory(const std::string& dir);

// Reads lines from a file descriptor through a buffer. Lines of any length are
// returned whole, unless the reader has a bound: a longer line is then read
// past without being kept (the reader holds at most its buffer and about one
// bound's worth of bytes) and reported as LineTooLong.
inline constexpr size_t kReaderBufferSize = size_t{64} * 1024;
inline constexpr size_t kUnboundedLine = static_cast<size_t>(-1);

class BufferedReader {
 public:
  // Does not own fd. `maxLine` bounds a line's length without its line end.
  explicit BufferedReader(int fd, size_t bufferSize = kReaderBufferSize, size_t maxLine = kUnboundedLine);

  // The next line without its line end ("\n" or "\r\n"). A last line without a
  // line end is returned as a line; after it the error is EndOfFile. A line
  // longer than the bound gives LineTooLong once its end has been read; the
  // next call goes on with the following line. After a read error the next
  // call goes on where the failed read stopped.
  Result<std::string> ReadLine();

  // Whether the line that the last ReadLine returned (or reported as too
  // long) ended at the end of the input without a line feed: a last line
  // torn off while it was being written looks like this.
  bool LastLineUnterminated() const { return lastUnterminated_; }

 private:
  bool Fill(Error& error);

  int fd_;
  std::string buffer_;
  size_t maxLine_;
  size_t maxBuffer_;  // the buffer grows up to this size for a long line
  size_t start_ = 0;  // first unread byte of buffer_
  size_t end_ = 0;    // one past the last valid byte
  bool eof_ = false;
  bool skipping_ = false;  // inside a line longer than the bound
  bool lastUnterminated_ = false;
};

// The error a reader returns at the end of its input.
const Error& EndOfFile();
bool IsEndOfFile(const Error& error);

// The error of a line longer than a reader's bound.
const Error& LineTooLong();
bool IsLineTooLong(const Error& error);

// Text without leading and trailing white space (" \t\r\n\v\f").
std::string_view Trim(std::string_view text);

}  // namespace agent::common::file
