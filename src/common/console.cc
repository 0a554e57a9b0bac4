#include "common/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "common/file.h"

namespace agent::console {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

// Writes the whole text with write(2), so nothing waits in a stdio buffer.
void WriteAll(int fd, std::string_view text) {
  std::lock_guard lock(OutputMutex());
  (void)common::file::WriteAll(fd, text);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void PrintLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fflush(stdout);  // keep order with anything printed through stdio
  WriteAll(STDOUT_FILENO, text);
}

namespace detail {

void Write(const std::source_location& where, std::string_view message) {
  time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, BaseName(where.file_name()), where.line());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void ExitFatal() {
  // Tasks are never joined: leave without running static destructors under them.
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace detail
}  // namespace agent::console
