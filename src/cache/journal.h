// The journal of the values in memory. Every value put on the receive queue
// is appended to the file "journal" of the main spool directory, in the
// spool's record format, before the consumer can take it; the consumer tells
// the journal when the oldest values are settled (delivered, spooled or
// dropped). So a process that is killed leaves every value it still held on
// disk, and the next start moves them to the spool before anything else runs
// (at least once: a value whose settling was not yet written is sent twice).
//
// File: record lines, and mark lines {"done":N} saying that the first N
// records of the file are settled. When everything appended is settled the
// file is cut to nothing, which is the usual case: a collector pass is
// batched and sent in one wake-up. Otherwise one mark line is appended per
// send, and once the settled part is large the unsettled rest is copied to a
// new file that replaces the old one.
//
// No fsync unless resend.sync asks for one: the kernel keeps what a killed
// process wrote. Appends obey resend.max_bytes; an append that cannot be
// written (a full disk) leaves the journal incomplete until the next cut, and
// meanwhile the stop spools from memory as it would without a journal.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"

namespace agent::cache {

// What a start found in the journal of the last run.
struct JournalReplay {
  int64_t values = 0;      // unsettled values moved to the spool
  int64_t unreadable = 0;  // records that could not be read back
  bool tornTail = false;   // the last record was cut short by the end of the process
};

// The spool records of a batch of values, with where each value's record ends.
struct JournalRecords {
  std::string text;
  std::vector<size_t> ends;  // per value: the length of `text` up to its record
};
JournalRecords RecordsOf(const std::vector<std::unique_ptr<MetricValue>>& values);
JournalRecords RecordsOf(const MetricValue& value);

class Journal {
 public:
  // Opens `dir`/journal, creating the directory; first the unsettled values
  // that an earlier process left there go to the spool of `dir` and, when
  // `grayDir` is not empty, of `grayDir` too.
  static Result<std::unique_ptr<Journal>> Open(const std::string& dir, const std::string& grayDir,
                                               JournalReplay* replay = nullptr);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends the records of values [from, to) of `records`, which come next in
  // queue order. The caller keeps the queue's order (it appends under the
  // queue's lock).
  void Append(const JournalRecords& records, size_t from, size_t to);

  // The oldest `count` values appended and not yet settled are settled.
  void Settle(uint64_t count);

  // Whether every unsettled value is in the file.
  bool Complete() const;

  // At stop: the unsettled values go to the spool (as at the next start),
  // the file is cut, and later settling is ignored (a send still running may
  // end after this). Values appended afterwards stay for the next start.
  // Returns the values spooled, or an error when the spool could not keep them.
  Result<int64_t> SpoolAtStop();

  // The settled part that is copied away once the file holds more than this.
  static constexpr int64_t kCompactBytes = 1 << 20;

 private:
  Journal(std::string dir, std::string grayDir, int fd);
  // Writes `text` at the end of the file; false after a failed write (the
  // file is cut back to its length before, and the journal is incomplete).
  bool writeLocked(std::string_view text);
  void cutLocked();
  void compactLocked();
  void syncLocked();

  const std::string dir_;
  const std::string grayDir_;
  const std::string path_;

  mutable std::mutex mu_;
  int fd_;
  int64_t size_ = 0;            // bytes in the file
  int64_t records_ = 0;         // record lines in the file
  int64_t settledRecords_ = 0;  // of those, the settled first ones
  int64_t settledBytes_ = 0;    // and the bytes they take, marks between them included
  // Per unsettled value, oldest first: the records and bytes of the file up
  // to its record (a value without a record form repeats its predecessor's).
  struct End {
    int64_t records;
    int64_t bytes;
  };
  std::deque<End> unsettled_;
  bool complete_ = true;
  bool stopped_ = false;
  int64_t lastSync_ = 0;  // steady seconds of the last fdatasync
};

// Reads a journal file: the unsettled records after the last mark, in order.
// `replay` counts what was found; a torn last record is left out.
Result<MetricBatch> ReadJournal(const std::string& path, JournalReplay& replay);

}  // namespace agent::cache
