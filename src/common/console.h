// The console: plain lines on standard output, and the console log on standard
// error whose lines start with "2024/05/06 07:08:09 main.cc:123: ".
// Every line is written with one call and flushed at once, so supervisors and
// log collectors reading a pipe see it immediately.
#pragma once

#include <source_location>
#include <string_view>

#include <fmt/format.h>

#include "common/format.h"

namespace agent::console {

// One line on standard output; a line feed is added.
void PrintLine(std::string_view line);

namespace detail {
void Write(const std::source_location& where, std::string_view message);
[[noreturn]] void ExitFatal();

// A format text that remembers where it was written.
struct Format {
  Format(const char* text, std::source_location where = std::source_location::current()) : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};
}  // namespace detail

// Formatted console-log line ({} placeholders); a line feed is added when missing.
template <typename... Args>
void Printf(detail::Format format, const Args&... args) {
  detail::Write(format.where, fmt::vformat(format.text, fmt::make_format_args(args...)));
}

// Formatted console-log line, then exit with status 1.
template <typename... Args>
[[noreturn]] void Fatalf(detail::Format format, const Args&... args) {
  Printf(format, args...);
  detail::ExitFatal();
}

// Value-list console-log line: console::Println("[INFO] loaded", path);
template <typename... Args>
struct Println {
  explicit Println(const Args&... values, std::source_location where = std::source_location::current()) {
    detail::Write(where, common::JoinValues(values...));
  }
};
template <typename... Args>
Println(const Args&...) -> Println<Args...>;

// Value-list console-log line, then exit with status 1.
template <typename... Args>
struct Fatalln {
  [[noreturn]] explicit Fatalln(const Args&... values, std::source_location where = std::source_location::current()) {
    detail::Write(where, common::JoinValues(values...));
    detail::ExitFatal();
  }
};
template <typename... Args>
Fatalln(const Args&...) -> Fatalln<Args...>;

}  // namespace agent::console
