/*
 * Turns the per-process files of a proc tree into id lists, argument lists, stat fields, thread
 * states and counts. The readers build a path from HostRoots, load the text and hand it to parsers
 * that do no I/O of their own. Command lines and stat texts pass through one buffer per thread, so
 * their parsers copy what they keep before the next read overwrites it. ProcessStat holds raw
 * ticks and pages; the conversion helpers scale them later with values taken from sysconf once per
 * run.
 */
#include "toolkits/sys/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "common/file.h"
#include "talvern/log/log.h"
#include "toolkits/sys/fields.h"

namespace agent::sys {
namespace {

// A whole, non-empty run of decimal digits.
bool IsDigits(std::string_view text) {
  // A sign, a dot or a letter fails the test, so "self" and "-1" are both refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ProcessPath(const HostRoots& roots, int32_t pid, std::string_view file) {
  return fmt::format("{}/{}/{}", roots.proc, pid, file);
}

// Reads a per-process file into `buffer`, which is reused between calls. The
// kernel produces these files whole on the first read, so a read that does
// not fill the buffer has the whole text: a pass over every process costs
// three system calls per file, not four.
Result<std::string_view> ReadProcessFile(const std::string& path, std::string& buffer) {
  constexpr size_t kInitialSize = 4096;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  // Sizing to the capacity reuses whatever room an earlier, larger file left behind. A 300-byte
  // file in a 4096-byte buffer then ends the loop after a single read.
  buffer.resize(std::max(buffer.capacity(), kInitialSize));
  size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the read's code is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("read " + path, err));
    }
    size += static_cast<size_t>(n);
    // A full buffer may mean that more text follows. A file of exactly 4096 bytes fills the first
    // buffer, so it is doubled to 8192 and the next read returns 0, which ends the loop.
    if (n == 0 || size < buffer.size()) break;
    if (buffer.size() >= common::file::kDefaultReadLimit) {
      ::close(fd);
      return Fail(fmt::format("read {}: file larger than {} bytes", path, common::file::kDefaultReadLimit));
    }
    buffer.resize(buffer.size() * 2);
  }
  ::close(fd);
  // The view points into the caller's buffer and holds only until that buffer is next changed.
  return std::string_view(buffer.data(), size);
}

// One buffer per thread for the per-process files; a rare huge command line
// does not keep its memory.
std::string& ThreadBuffer() {
  thread_local std::string buffer;
  // The memory is released on the next call, not after use, because the caller still reads a view
  // of it. Asking for the buffer again on the same thread can therefore invalidate an earlier
  // view.
  if (buffer.capacity() > (64u << 10)) std::string().swap(buffer);
  return buffer;
}

// The numeric entries of a directory, in ascending order.
Result<std::vector<int32_t>> NumberedEntries(const std::string& path) {
  std::vector<int32_t> ids;
  auto listed = common::file::ForEachEntry(path, [&](int, const char* entry) {
    const std::string_view name = entry;
    // <proc> also holds names such as "self" and "meminfo", which are no process ids.
    if (!IsDigits(name)) return;
    // Digits that do not fit an int32_t are left out without an error.
    if (auto id = ParseNumber<int32_t>(name)) ids.push_back(*id);
  });
  if (!listed) return std::unexpected(listed.error());
  // A directory listing comes in no promised order; callers are promised ascending ids.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

Result<std::vector<int32_t>> Pids(const HostRoots& roots) { return NumberedEntries(roots.proc); }

Result<std::vector<int32_t>> Tids(int32_t pid, const HostRoots& roots) {
  return NumberedEntries(ProcessPath(roots, pid, "task"));
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> args;
  // Only one NUL goes, since a second one marks an empty last argument: "ls", NUL, NUL gives "ls"
  // and "".
  if (text.ends_with('\0')) text.remove_suffix(1);
  if (text.empty()) return args;
  for (;;) {
    const size_t end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return args;
}

Result<std::vector<std::string>> Cmdline(int32_t pid, const HostRoots& roots) {
  auto text = ReadProcessFile(ProcessPath(roots, pid, "cmdline"), ThreadBuffer());
  if (!text) return std::unexpected(text.error());
  return ParseCmdline(*text);
}

Result<ProcessStat> ParseProcessStat(std::string_view text) {
  const size_t open = text.find('(');
  // Searching from the end keeps parentheses inside the name: "12 (a) b) S 1" yields the name "a)
  // b" and fields that start at "S".
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail("stat: no process name in parentheses");
  }
  ProcessStat stat;
  auto pid = ParseNumber<int32_t>(common::file::Trim(text.substr(0, open)));
  if (!pid) return Fail("stat: pid " + pid.error().text());
  stat.Pid = *pid;
  stat.Comm = std::string(text.substr(open + 1, close - open - 1));

  std::vector<std::string_view> fields;
  // The name is cut away before splitting, because a space in it would shift every later index.
  SplitFields(common::file::Trim(text.substr(close + 1)), fields);
  // Indexes count from the state, the third field of the line.
  constexpr size_t kState = 0, kPpid = 1, kUtime = 11, kStime = 12, kCutime = 13, kCstime = 14, kThreads = 17,
                   kStart = 19, kVsize = 20, kRss = 21, kBlkio = 39, kGuest = 40;
  // kRss is 21, so 22 fields are the minimum, and the unchecked indexes up to it below stay in
  // range.
  if (fields.size() <= kRss)
    return Fail(fmt::format("stat: {} fields after the name, want at least {}", fields.size(), kRss + 1));
  if (fields[kState].size() != 1) return Fail(fmt::format("stat: state \"{}\" is not one letter", fields[kState]));
  stat.State = fields[kState][0];

  Error error;
  // The target's type picks the number type, so a negative value fails for an unsigned field. Only
  // the first failure is kept, and it is returned after all fields were tried.
  auto take = [&](size_t index, auto& out) {
    auto value = ParseNumber<std::remove_reference_t<decltype(out)>>(fields[index]);
    if (value) {
      out = *value;
    } else if (error.text().empty()) {
      // Adding 3 gives the field's place in the whole line, counted from 1: kUtime, index 11, is
      // reported as field 14.
      error = Error(fmt::format("stat: field {}: {}", index + 3, value.error()));
    }
  };
  take(kPpid, stat.Ppid);
  take(kUtime, stat.Utime);
  take(kStime, stat.Stime);
  take(kCutime, stat.ChildrenUtime);
  take(kCstime, stat.ChildrenStime);
  take(kThreads, stat.NumThreads);
  take(kStart, stat.StartTime);
  take(kVsize, stat.Vsize);
  take(kRss, stat.Rss);
  // Shorter lines are accepted: without these two columns the values stay 0. The size test must
  // come first, as take() does not check its index.
  if (fields.size() > kBlkio) take(kBlkio, stat.BlkioTicks);
  if (fields.size() > kGuest) take(kGuest, stat.GuestTime);
  if (!error.text().empty()) return std::unexpected(error);
  return stat;
}

Result<ProcessStat> ReadProcessStat(int32_t pid, const HostRoots& roots) {
  auto text = ReadProcessFile(ProcessPath(roots, pid, "stat"), ThreadBuffer());
  if (!text) return std::unexpected(text.error());
  return ParseProcessStat(*text);
}

int64_t ClockTicks() {
  static const int64_t ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    // The fallback also keeps the result above zero, which the divisions by it rely on.
    return value > 0 ? static_cast<int64_t>(value) : int64_t{100};
  }();
  return ticks;
}

uint64_t PageSize() {
  static const uint64_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<uint64_t>(value) : uint64_t{4096};
  }();
  return size;
}

CpuTimes ProcessCpuTimes(const ProcessStat& stat) {
  const double ticks = static_cast<double>(ClockTicks());
  // Dividing as double keeps fractions of a second: 250 ticks at 100 per second are 2.5.
  auto seconds = [ticks](uint64_t value) { return static_cast<double>(value) / ticks; };
  return CpuTimes{
      .User = seconds(stat.Utime),
      .System = seconds(stat.Stime),
      .ChildrenUser = seconds(stat.ChildrenUtime),
      .ChildrenSystem = seconds(stat.ChildrenStime),
      .Iowait = seconds(stat.BlkioTicks),
      .Guest = seconds(stat.GuestTime),
  };
}

// The kernel counts resident memory in pages: 3 pages of 4096 bytes give 12288.
uint64_t RssBytes(const ProcessStat& stat) { return stat.Rss * PageSize(); }

Result<int64_t> ParseBootTime(std::string_view procStat) {
  std::vector<std::string_view> fields;
  while (!procStat.empty()) {
    SplitFields(TakeLine(procStat), fields);
    // The first "btime" line decides; if its value is not a number, the search fails instead of
    // going on.
    if (fields.size() == 2 && fields[0] == "btime") {
      auto value = ParseNumber<int64_t>(fields[1]);
      if (!value) return Fail("btime: " + value.error().text());
      return *value;
    }
  }
  return Fail("btime: no such line");
}

Result<int64_t> BootTime(const HostRoots& roots) {
  auto text = common::file::ToString(roots.Proc("stat"));
  if (!text) return std::unexpected(text.error());
  return ParseBootTime(*text);
}

int64_t StartTimeMillis(const ProcessStat& stat, int64_t bootTime) {
  const auto ticks = static_cast<uint64_t>(ClockTicks());
  // Whole seconds and the remaining ticks are scaled apart, so that StartTime * 1000 cannot
  // overflow and the milliseconds survive. At 100 ticks per second, 12345 ticks give 123 * 1000 +
  // 45 * 1000 / 100 = 123450.
  return bootTime * 1000 + static_cast<int64_t>(stat.StartTime / ticks * 1000 + stat.StartTime % ticks * 1000 / ticks);
}

Result<int64_t> OpenDescriptorCount(int32_t pid, const HostRoots& roots) {
  int64_t count = 0;
  char target[1];  // only whether the link reads matters, not where it points
  auto listed = common::file::ForEachEntry(ProcessPath(roots, pid, "fd"), [&](int dirFd, const char* name) {
    // readlinkat cuts a longer target to the one byte offered and still succeeds. An entry that is
    // no link, or was closed since it was listed, fails and is not counted.
    if (::readlinkat(dirFd, name, target, sizeof target) >= 0) ++count;
  });
  if (!listed) return std::unexpected(listed.error());
  return count;
}

ThreadStatus ParseThreadStatus(int64_t id, std::string_view text) {
  ThreadStatus info{.id = id};
  while (!text.empty()) {
    const std::string_view line = TakeLine(text);
    // The offsets 5 and 6 are the lengths of "Name:" and "State:". A label that is absent leaves
    // its string empty.
    if (line.starts_with("Name:")) info.name = common::file::Trim(line.substr(5));
    if (line.starts_with("State:")) info.state = common::file::Trim(line.substr(6));
  }
  return info;
}

Result<std::vector<ThreadStatus>> ListThreadStatus(int32_t pid, const HostRoots& roots) {
  auto tids = Tids(pid, roots);
  if (!tids) return std::unexpected(tids.error());
  std::vector<ThreadStatus> threads;
  for (const int32_t tid : *tids) {
    auto status = common::file::ToString(fmt::format("{}/{}/task/{}/status", roots.proc, pid, tid));
    // A status that cannot be read, for whatever reason, drops that thread and not the whole list.
    if (status) threads.push_back(ParseThreadStatus(tid, *status));
  }
  return threads;
}

Result<int64_t> HostThreadCount(const HostRoots& roots) {
  auto pids = Pids(roots);
  if (!pids) {
    log::ERRORF("[sys][ProcessPercentThread] read file {} error", roots.proc);
    return std::unexpected(pids.error());
  }
  // A set, so that an id listed under two processes during the walk counts once.
  std::unordered_set<int32_t> threads;
  for (const int32_t pid : *pids) {
    auto tids = Tids(pid, roots);
    // Unlike ListThreadStatus, one failed listing ends the whole count, so no partial total is
    // returned.
    if (!tids) {
      log::ERRORF("[sys][ProcessPercentThread] read file {} error", ProcessPath(roots, pid, "task"));
      return std::unexpected(tids.error());
    }
    threads.insert(tids->begin(), tids->end());
  }
  return static_cast<int64_t>(threads.size());
}

Result<double> PidMax(const HostRoots& roots) {
  auto text = common::file::ToTrimString(roots.Proc("sys/kernel/pid_max"));
  if (!text) return std::unexpected(text.error());
  return ParseNumber<double>(*text);
}

bool IsProcessGone(const Error& error) {
  // The match works on the message, not on an error code, so the text is lowercased to accept "No
  // such file or directory". Opening a file of an ended process gives that message; reading one
  // already open can give "No such process".
  std::string text = error.text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("no such file or directory") != std::string::npos ||
         text.find("no such process") != std::string::npos;
}

}  // namespace agent::sys
