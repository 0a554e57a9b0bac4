// The process-wide file log: levelled, time-stamped lines written by a
// background writer into rotating files ("log/talvern_202405060.log").
//
//   log::INFO("[cron][CleanLog] read log dir failed:", err);      // value list
//   log::ERRORF("[cache][getDataFileName] Find data dir err: {}\n", err);  // formatted
//
// A call never writes to the disk itself: it formats the line and queues it.
// Before the first InitLogger a default logger (directory "log", prefix
// "talvern_", level DEBUG) is created on first use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/format.h"

namespace agent::log {

enum class Level : int { Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The log directory when the configuration names none; fatal.log and the
// log cleanup use it too.
inline constexpr const char kDefaultDir[] = "log";
// The rotation size in MiB when the configuration gives none.
inline constexpr int64_t kDefaultSizeMiB = 50;

// Opens the process-wide logger (replacing and closing a running one). Sizes
// in MiB. Empty or non-positive values take the defaults. On failure prints
// "Init Logger fail: <error>" to standard output and exits with status 255.
void InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t sizeMiB, const std::string& level);

// "DEBUG"/"debug", "INFO"/"info", "WARN"/"warn", "ERROR"/"error"; anything else is INFO.
void SetLogLevel(std::string_view level);
Level ParseLevel(std::string_view level);

// Waits until every line logged so far is written to its file. Lines still
// queued when the process exits are lost, so an orderly stop (and a test)
// calls this first.
void Flush();

namespace detail {
// Whether a call of this level goes on to the logger at all: DEBUG only at
// level DEBUG, INFO at DEBUG or INFO; WARN and ERROR always (they count for the
// rotation checks even when the level then drops them).
bool Passes(Level level);
void Output(Level level, std::string_view message);
}  // namespace detail

#define AGENT_LOG_CALLS(NAME, LEVEL)                                                                    \
  template <typename... Args>                                                                           \
  void NAME(const Args&... values) {                                                                    \
    if (detail::Passes(LEVEL)) detail::Output(LEVEL, common::JoinValues(values...));                    \
  }                                                                                                     \
  template <typename... Args>                                                                           \
  void NAME##F(fmt::format_string<Args...> format, Args&&... args) {                                    \
    if (detail::Passes(LEVEL)) detail::Output(LEVEL, fmt::format(format, std::forward<Args>(args)...)); \
  }

AGENT_LOG_CALLS(DEBUG, Level::Debug)
AGENT_LOG_CALLS(INFO, Level::Info)
AGENT_LOG_CALLS(WARN, Level::Warn)
AGENT_LOG_CALLS(ERROR, Level::Error)

#undef AGENT_LOG_CALLS

}  // namespace agent::log
