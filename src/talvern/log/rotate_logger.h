// The rotating file logger behind the process-wide log.
//
// Callers format their line and put it on a bounded queue; one writer thread
// per logger takes the lines in order, runs the rotation check for each line's
// count and appends the line to the current file:
//   - a count that is not a multiple of 100 checks that today's file name for
//     the current index exists; when it does not (deleted, moved away, or a new
//     date after midnight) that name is opened and used, with the same index.
//     The lines taken in one batch are written together, so a name found for
//     one of them is not looked up again for the next;
//   - every 100th count checks the size of the open file and moves on to the
//     next index once the file has reached the limit.
// A failed open keeps the old file; write errors are ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "talvern/log/log.h"

namespace agent::log {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// "<dir>/<prefix><yyyymmdd><idx><suffix>" of the local date of `now`.
std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix, int64_t idx, TimePoint now);
// The same without index and suffix: "<dir>/<prefix><yyyymmdd>".
std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, TimePoint now);

// The index in a log file name such as "log/talvern_202405063.log" (3).
Result<int64_t> ParseIdx(std::string_view fileName, std::string_view dir, std::string_view prefix,
                         std::string_view suffix);

// "[2024-05-06 07:08:09.123456] [INFO]message", with a line feed added when
// the message is not empty and does not end in one. Local time.
std::string FormatLine(TimePoint now, Level level, std::string_view message);

struct RotateOptions {
  std::string dir;  // "" means "."
  std::string prefix;
  std::string suffix;
  int64_t size = 0;  // rotation size in bytes
  Level level = Level::Debug;
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

class RotateLogger {
 public:
  static constexpr size_t kQueueLines = 1000;

  // Use NewRotateLogger. Takes ownership of the open file `logf`.
  RotateLogger(RotateOptions options, int64_t idx, int logf);
  ~RotateLogger();  // Close()

  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;

  // Counts the line and queues it for the writer; waits only while the queue
  // is full. A line below the level is counted but not written. False once
  // the logger is closed (the line was neither counted nor written).
  bool Output(Level level, std::string_view message);

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level level() const { return level_.load(std::memory_order_relaxed); }

  // Lines offered so far.
  uint64_t Count() const { return cnt_.load(); }

  // Waits until every line offered before the call has been handled.
  void Flush();

  // Writes what is queued, closes the file and ends the writer. Later Output
  // calls return false. Safe to call more than once, from any thread.
  void Close();

 private:
  struct Entry {
    uint64_t count;
    time_t when;  // seconds of the line's time, which names the file
    bool write;   // false: counted for the rotation checks only
    std::string line;
  };

  void RealWrite();                             // the writer thread
  void lorateLog(uint64_t count, time_t when);  // rotation check of one count
  bool SetLogf(const std::string& name);        // open `name` and switch to it; keeps the old file on failure
  const std::string& CurrentName(time_t when);
  void Append(const std::string& line);
  void WritePending();

  const std::string dir_, prefix_, suffix_;
  const int64_t size_;
  const Clock clock_;
  std::atomic<Level> level_;

  // Shared between callers and the writer, under mu_.
  std::mutex mu_;
  std::condition_variable wake_;     // writer: lines queued or close requested
  std::condition_variable notFull_;  // callers: room in the queue
  std::condition_variable handled_;  // Flush: written_ advanced or writer done
  std::vector<Entry> queue_;
  std::atomic<uint64_t> cnt_{0};  // incremented under mu_, so queue order is count order
  uint64_t written_ = 0;          // count of the last line handled by the writer
  bool closing_ = false;
  bool finished_ = false;

  // Owned by the writer thread.
  int64_t idx_;
  int logf_;
  std::string pending_;    // lines gathered for one write()
  std::string foundName_;  // the file name found to exist in the current batch
  std::string nameCache_;
  int64_t nameCacheDay_ = -1;
  int64_t nameCacheIdx_ = -1;

  std::once_flag closeOnce_;
  std::thread writer_;  // last: starts after everything above exists
};

// Opens the newest file of today (or the next index when it is larger than
// the size), creating the directory with its parents, and starts the writer.
Result<std::shared_ptr<RotateLogger>> NewRotateLogger(RotateOptions options);

}  // namespace agent::log
