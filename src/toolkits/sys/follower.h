// Follows a text file by name as it grows, the way a log reader must: from the
// beginning of the file, line by line, through renames, deletions, truncations
// and recreations of the file.
//
//   auto follower = sys::FileFollower::Start("/var/log/messages");
//   while (auto line = (*follower)->Next()) use(line->number, line->text);
//
// Change notifications come from inotify on the file's directory; a periodic
// recheck covers what inotify cannot report (the directory itself removed and
// made again). Stop wakes a blocked Next from any thread, so no thread is left
// waiting forever for a file or directory that never comes back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace agent::sys {

class FileFollower {
 public:
  struct Line {
    std::string text;  // without its "\n" or "\r\n"; any length
    int64_t number;    // counted from 1 since the file was (last) opened
  };

  // Sets up the notifications and opens the file when it exists (it need
  // not exist yet). Fails only when inotify or the stop event cannot be
  // created.
  static Result<std::unique_ptr<FileFollower>> Start(std::string path,
                                                     std::chrono::milliseconds recheck = std::chrono::seconds(1));
  ~FileFollower();

  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Blocks until the next whole line. When the file is moved, deleted or
  // truncated, the rest of the old file is delivered first (a last line
  // without a line end included); then the follower waits until a file of
  // that name exists, opens it and continues from its beginning, numbering
  // from 1 again. nullopt once Stop was called.
  std::optional<Line> Next();

  // Makes a blocked and every later Next return nullopt. Any thread, any number of times.
  void Stop();

 private:
  FileFollower(std::string path, std::chrono::milliseconds recheck, int inotifyFd, int stopFd);

  std::optional<Line> takeLine();
  void watchDirectory();
  void open();
  bool readMore();  // false at the end of the data that is there now
  bool fileChanged() const;
  void endOpening();
  void wait();

  const std::string path_;
  const std::string directory_;
  const std::chrono::milliseconds recheck_;
  const int inotifyFd_;
  const int stopFd_;
  std::atomic<bool> stopped_{false};

  int directoryWatch_ = -1;
  int fd_ = -1;       // the open file, -1 while waiting for one
  dev_t device_ = 0;  // identity of the open file
  ino_t inode_ = 0;
  off_t offset_ = 0;                                                // bytes read from the open file
  int64_t number_ = 0;                                              // lines delivered from the open file
  std::vector<char> chunk_ = std::vector<char>(size_t{64} * 1024);  // one read
  std::string buffer_;                                              // read from the file; delivered up to start_
  size_t start_ = 0;                                                // first byte of the next line
  size_t scanned_ = 0;                                              // buffer_ holds no line feed from start_ up to here
};

}  // namespace agent::sys
