// File helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace agent::common::file {

// Whether the path can be examined (stat succeeds).
bool IsExist(const std::string& path);

// The whole file as text. Sizes from stat() are not trusted (many /proc files
// report 0 or 4096): the file is read to its end, at most `limit` bytes, and a
// larger file is an error. Interrupted reads are retried.
inline constexpr size_t kDefaultReadLimit = 64u << 20;
Result<std::string> ToString(const std::string& path, size_t limit = kDefaultReadLimit);

// The same for a file read again and again, such as the host's counters in
// /proc and /sys that collectors read every second: the descriptor stays open
// for the next call, and one pread from the start replaces open, read, read
// and close. Only files of the proc and sysfs file systems stay open: their
// reads fail once the kernel removes them, and a failed read closes the
// descriptor and reads the path anew (an interface created again under its
// name is found). Other files are read as by ToString. At most
// kKeptOpenFiles paths keep a descriptor, the most recently read ones. A kept
// descriptor stays in the namespaces it was opened in, so files whose content
// depends on the reader's network namespace (/proc/net, /sys/class/net) are
// not for this.
inline constexpr size_t kKeptOpenFiles = 64;
Result<std::string> ToStringKeptOpen(const std::string& path, size_t limit = kDefaultReadLimit);

// The same without surrounding white space.
Result<std::string> ToTrimString(const std::string& path, size_t limit = kDefaultReadLimit);

// Reads lines from a file descriptor through a buffer. Lines of any length are
// returned whole.
class BufferedReader {
 public:
  explicit BufferedReader(int fd, size_t bufferSize = 64 * 1024);  // does not own fd

  // The next line without its line end ("\n" or "\r\n"). A last line without a
  // line end is returned as a line; after it the error is EndOfFile.
  Result<std::string> ReadLine();

 private:
  bool Fill(Error& error);

  int fd_;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
  size_t end_ = 0;    // one past the last valid byte
  bool eof_ = false;
};

// The error a reader returns at the end of its input.
const Error& EndOfFile();
bool IsEndOfFile(const Error& error);

// Text without leading and trailing white space (" \t\r\n\v\f").
std::string_view Trim(std::string_view text);

}  // namespace agent::common::file
