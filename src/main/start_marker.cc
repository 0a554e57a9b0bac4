/*
 * Formats the moment of this start and appends it as one line to fatal.log. The steady-clock
 * reading taken at static initialisation is the zero point; catchFatalInfo passes the wall-clock
 * time and the time elapsed since that reading to FormatStartTime, which reads no clock itself. A
 * failed open or write is logged and nothing is returned to the caller.
 */
#include "main/start_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "common/console.h"
#include "common/error.h"
#include "common/file.h"
#include "talvern/log/log.h"

namespace agent::main_ {
namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

// "+0200": hours and minutes east of UTC.
std::string FormatOffset(long offsetSeconds) {
  // The sign is split off first so that both fields format as positive numbers: -12600 s is -210
  // minutes, giving "-0330".
  long minutes = offsetSeconds / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  return fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

}  // namespace

std::chrono::nanoseconds SinceProcessStart() { return std::chrono::steady_clock::now() - kProcessStart; }

std::string FormatStartTime(std::chrono::system_clock::time_point now, std::chrono::nanoseconds sinceStart) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<nanoseconds>(now.time_since_epoch());
  // floor, unlike a truncating cast, keeps the fraction within 0..999999999 before 1970 too: -0.25
  // s becomes second -1 plus 750000000 ns.
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const int64_t fraction = (sinceEpoch - wholeSeconds).count();

  const time_t clock = wholeSeconds.count();
  struct tm local {};
  localtime_r(&clock, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    // Trailing zeros go, so 120000000 ns prints as ".12"; the fraction is non-zero here, so a
    // digit always remains.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.' + digits;
  }
  const std::string offset = FormatOffset(local.tm_gmtoff);
  const bool named = local.tm_zone != nullptr && local.tm_zone[0] != '\0';
  out += fmt::format(" {} {}", offset, named ? std::string(local.tm_zone) : offset);

  const int64_t monotonic = sinceStart.count();
  // Negated as unsigned, because negating the smallest int64_t would overflow.
  const uint64_t magnitude = monotonic < 0 ? 0 - static_cast<uint64_t>(monotonic) : static_cast<uint64_t>(monotonic);
  out += fmt::format(" m={}{}.{:09}", monotonic < 0 ? '-' : '+', magnitude / 1000000000, magnitude % 1000000000);
  return out;
}

void catchFatalInfo(const std::string& logdir) {
  const std::string path = (logdir.empty() ? std::string(log::kDefaultDir) : logdir) + "/fatal.log";
  // O_APPEND keeps the lines of earlier starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    Error error = ErrnoError("open " + path, errno);
    log::INFOF("[main] open fatal path err: {} \n", error);
    console::PrintLine(fmt::format("[main] open fatal path err: {} ", error));
    return;
  }
  auto written = common::file::WriteAll(
      fd, fmt::format("agent start time: {}\n", FormatStartTime(std::chrono::system_clock::now(), SinceProcessStart())),
      path);
  if (!written) log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: {}\n", written.error());
  ::close(fd);
}

}  // namespace agent::main_
