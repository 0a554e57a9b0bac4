#include "talvern/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/console.h"
#include "talvern/log/rotate_logger.h"

namespace agent::log {
namespace {

constexpr int64_t kBytesPerMiB = 1 << 20;

// The current logger sits behind a mutex rather than in a
// std::atomic<std::shared_ptr>: GCC 12's version of that releases its internal
// lock with relaxed ordering after a load, which is a data race that
// ThreadSanitizer reports. The mutex is held only to copy or swap the pointer,
// never while a file is opened or a logger closed.
struct ProcessLogger {
  std::mutex mu;
  std::shared_ptr<RotateLogger> current;
  std::atomic<Level> level{Level::Debug};  // the early filter of DEBUG and INFO calls; changed under mu
};

// Never destroyed: detached tasks may still log while the process exits.
ProcessLogger& Process() {
  static auto* process = new ProcessLogger;
  return *process;
}

// The logger with the defaults applied; ends the process when the first file
// cannot be opened.
std::shared_ptr<RotateLogger> OpenOrExit(std::string dir, std::string prefix, std::string suffix, int64_t sizeMiB,
                                         Level level) {
  if (sizeMiB <= 0) sizeMiB = kDefaultSizeMiB;
  sizeMiB = std::min(sizeMiB, std::numeric_limits<int64_t>::max() / kBytesPerMiB);
  RotateOptions options;
  options.dir = dir.empty() ? kDefaultDir : std::move(dir);
  options.prefix = prefix.empty() ? "talvern_" : std::move(prefix);
  options.suffix = suffix.empty() ? ".log" : std::move(suffix);
  options.size = sizeMiB * kBytesPerMiB;
  options.level = level;
  auto logger = NewRotateLogger(std::move(options));
  if (!logger) {
    console::PrintLine("Init Logger fail: " + logger.error().text());
    _exit(255);  // tasks may be running: no static destructors under them
  }
  return *logger;
}

// The current logger; the default one is created on first use.
std::shared_ptr<RotateLogger> Current() {
  ProcessLogger& process = Process();
  {
    std::lock_guard lock(process.mu);
    if (process.current) return process.current;
  }
  auto fresh = OpenOrExit("", "", "", 0, Level::Debug);
  std::unique_lock lock(process.mu);
  if (!process.current) {
    process.current = fresh;
    return fresh;
  }
  // Another caller created one first: this one goes unused.
  auto winner = process.current;
  lock.unlock();
  fresh->Close();
  return winner;
}

}  // namespace

void InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t sizeMiB, const std::string& level) {
  Level parsed = ParseLevel(level.empty() ? "DEBUG" : level);
  auto fresh = OpenOrExit(std::move(dir), std::move(prefix), std::move(suffix), sizeMiB, parsed);
  ProcessLogger& process = Process();
  std::shared_ptr<RotateLogger> old;
  {
    std::lock_guard lock(process.mu);
    old = std::exchange(process.current, std::move(fresh));
    process.level.store(parsed);
  }
  // The new logger is current before the old one closes: a caller still
  // holding the old one finds it closed and forwards its line (Output below).
  if (old) old->Close();
}

void SetLogLevel(std::string_view level) {
  Current();  // the default logger exists from here on
  Level parsed = ParseLevel(level);
  ProcessLogger& process = Process();
  std::lock_guard lock(process.mu);
  process.current->SetLevel(parsed);
  process.level.store(parsed);
}

Level ParseLevel(std::string_view level) {
  if (level == "DEBUG" || level == "debug") return Level::Debug;
  if (level == "INFO" || level == "info") return Level::Info;
  if (level == "WARN" || level == "warn") return Level::Warn;
  if (level == "ERROR" || level == "error") return Level::Error;
  return Level::Info;
}

void Flush() {
  ProcessLogger& process = Process();
  std::shared_ptr<RotateLogger> logger;
  {
    std::lock_guard lock(process.mu);
    logger = process.current;
  }
  if (logger) logger->Flush();
}

namespace detail {

bool Passes(Level level) { return level >= Level::Warn || level >= Process().level.load(std::memory_order_relaxed); }

void Output(Level level, std::string_view message) {
  auto logger = Current();
  while (!logger->Output(level, message)) {
    // Closed by InitLogger after this call took it: the line goes to the
    // logger that replaced it.
    auto next = Current();
    if (next == logger) return;
    logger = std::move(next);
  }
}

}  // namespace detail
}  // namespace agent::log
