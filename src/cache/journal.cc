/*
 * Keeps a disk copy of queued values so that a killed process can hand them to the spool at its
 * next start. Append writes ready-made record text and remembers, per value, the cumulative record
 * and byte counts at its end; Settle drops the oldest of these and cuts the file, compacts it or
 * appends a mark. ReadJournal is the reverse path, used by Open and SpoolAtStop, which pass its
 * batch to the spool before the file is emptied. The methods ending in Locked expect the caller to
 * hold mu_, which guards the descriptor, the counts and the deque.
 */
#include "cache/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "cache/fill_point.h"
#include "cache/spool_writer.h"
#include "common/file.h"
#include "config/config.h"
#include "talvern/log/log.h"

namespace agent::cache {
namespace {

constexpr std::string_view kMarkPrefix = "{\"done\":";

// Taken from the steady clock, so setting the system time neither delays nor hastens the next
// sync.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The settled count of a mark line; nothing when the line is a record.
std::optional<int64_t> MarkOf(std::string_view line) {
  if (!line.starts_with(kMarkPrefix) || !line.ends_with('}')) return std::nullopt;
  line.remove_prefix(kMarkPrefix.size());
  line.remove_suffix(1);
  int64_t count = 0;
  auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), count);
  // The number must fill everything between prefix and brace: {"done":12} gives 12, while
  // {"done":12,"a":1} stops at the comma and is treated as a record.
  if (error != std::errc() || end != line.data() + line.size()) return std::nullopt;
  return count;
}

// Moves `batch` to the spool of `dir` and, when set, of `grayDir`.
bool SpoolBoth(const MetricBatch& batch, const std::string& dir, const std::string& grayDir) {
  bool stored = startToStore(batch, dir);
  // The call stands left of && so that the gray spool gets the batch even when the main one
  // failed.
  if (!grayDir.empty()) stored = startToStore(batch, grayDir) && stored;
  return stored;
}

}  // namespace

// The ends are cumulative: records of 10, 0 and 12 bytes give 10, 10, 22. An end equal to its
// predecessor is how Append recognises a value without a record.
JournalRecords RecordsOf(const std::vector<std::unique_ptr<MetricValue>>& values) {
  JournalRecords records;
  records.ends.reserve(values.size());
  for (const auto& value : values) {
    AppendSpoolRecord(records.text, *value);  // a value without a JSON form adds nothing
    records.ends.push_back(records.text.size());
  }
  return records;
}

JournalRecords RecordsOf(const MetricValue& value) {
  JournalRecords records;
  AppendSpoolRecord(records.text, value);
  records.ends.push_back(records.text.size());
  return records;
}

Result<MetricBatch> ReadJournal(const std::string& path, JournalReplay& replay) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No journal yet, as on a first start, is an empty batch and not an error.
    if (errno == ENOENT) return MetricBatch();
    return std::unexpected(ErrnoError("open " + path, errno));
  }
  // Records after the last mark, with their index among the file's records.
  struct Unsettled {
    int64_t index;
    std::string line;
  };
  std::deque<Unsettled> lines;
  int64_t records = 0;
  int64_t settled = 0;
  common::file::BufferedReader reader(fd, common::file::kReaderBufferSize, kMaxSpoolRecordBytes);
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      if (common::file::IsEndOfFile(line.error())) break;
      if (common::file::IsLineTooLong(line.error())) {
        // An overlong line still takes an index, because marks count record lines from the start
        // of the file; skipping it would shift every later record against them.
        ++records;
        ++replay.unreadable;
        continue;
      }
      ::close(fd);
      return std::unexpected(line.error());
    }
    // Tested before the line is looked at, so a mark without its line feed is not honoured either;
    // the values it would have settled are then replayed rather than lost.
    if (reader.LastLineUnterminated()) {
      // A process killed in the middle of a write leaves its last record
      // without a line feed.
      replay.tornTail = true;
      break;
    }
    if (auto mark = MarkOf(*line)) {
      // The maximum keeps a lower mark from reviving settled records. With records 0, 1 and 2
      // read, a mark of 2 leaves just record 2 waiting.
      settled = std::max(settled, *mark);
      while (!lines.empty() && lines.front().index < settled) lines.pop_front();
      continue;
    }
    if (records++ >= settled) lines.push_back({records - 1, std::move(*line)});
  }
  ::close(fd);
  MetricBatch batch;
  for (const Unsettled& unsettled : lines) {
    MetricValue* value = batch.Add();
    if (!ParseSpoolRecord(unsettled.line, *value)) {
      // The slot was added before parsing, so a failed parse has to take it out again or a
      // half-filled value would reach the spool.
      batch.RemoveLast();
      ++replay.unreadable;
    }
  }
  replay.values = batch.size();
  return batch;
}

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& dir, const std::string& grayDir,
                                               JournalReplay* replay) {
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) return Fail(fmt::format("create directory {}: {}", dir, made.message()));
  const std::string path = dir + "/" + std::string(kJournalName);

  JournalReplay found;
  auto batch = ReadJournal(path, found);
  if (!batch) return Fail(fmt::format("read {}: {}", path, batch.error()));
  if (found.tornTail) log::WARNF("[cache][journal] {}: the last record was cut short and is skipped\n", path);
  if (found.unreadable > 0) {
    log::ERRORF("[cache][journal] {}: {} records could not be read back\n", path, found.unreadable);
  }
  if (!batch->empty()) {
    // The journal is cut only once the spool holds its values.
    if (!SpoolBoth(*batch, dir, grayDir)) return Fail(fmt::format("{}: its values could not be spooled", path));
    log::INFOF("[cache][journal] {} values the last run held in memory moved to the spool\n", batch->size());
  }
  if (replay != nullptr) *replay = found;

  // O_TRUNC discards the old records, which the spool holds by now, and matches the initial size_
  // of 0. Without O_APPEND, writes go to the descriptor's own offset, which is why each truncation
  // is paired with a seek.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  return std::unique_ptr<Journal>(new Journal(dir, grayDir, fd));
}

Journal::Journal(std::string dir, std::string grayDir, int fd)
    : dir_(std::move(dir)),
      grayDir_(std::move(grayDir)),
      path_(dir_ + "/" + std::string(kJournalName)),
      fd_(fd),
      lastSync_(SteadySeconds()) {}

Journal::~Journal() { ::close(fd_); }

bool Journal::writeLocked(std::string_view text) {
  if (text.empty()) return true;
  const int64_t maxBytes = config::Config()->resend.max_bytes;
  Result<> written;
  // A limit of 0 or less means none. With a limit of 100 and 90 bytes in the file, 10 more fit and
  // 11 are refused.
  if (maxBytes > 0 && size_ + static_cast<int64_t>(text.size()) > maxBytes) {
    written = Fail(fmt::format("over resend.max_bytes {}", maxBytes));
  } else {
    written = common::file::WriteAll(fd_, text);
  }
  if (!written) {
    // A cut record would spoil the line after it.
    (void)::ftruncate(fd_, size_);
    (void)::lseek(fd_, size_, SEEK_SET);
    // Logged on the change to incomplete, not for each failed write that follows; a successful cut
    // arms the message again.
    if (complete_) {
      log::ERRORF("[cache][journal] write {}: {}; values in memory are not journaled until the queue is empty\n", path_,
                  written.error());
    }
    complete_ = false;
    return false;
  }
  size_ += static_cast<int64_t>(text.size());
  syncLocked();
  return true;
}

void Journal::Append(const JournalRecords& records, size_t from, size_t to) {
  if (from >= to) return;
  // `text` covers the whole batch, so the slice starts where value from - 1 ended. With ends 10,
  // 10, 22 and the range [1, 3), it starts at 10 and is 12 bytes long.
  const size_t begin = from == 0 ? 0 : records.ends[from - 1];
  std::lock_guard lock(mu_);
  const int64_t bytesBefore = size_;
  const int64_t recordsBefore = records_;
  const bool written = writeLocked(std::string_view(records.text).substr(begin, records.ends[to - 1] - begin));
  // Unwritten values still count: the settling that follows names them.
  int64_t count = recordsBefore;
  for (size_t i = from; i < to; ++i) {
    const bool hasRecord = records.ends[i] > (i == 0 ? 0 : records.ends[i - 1]);
    if (written && hasRecord) ++count;
    // After a failed write size_ is still the old length, so the value repeats the position before
    // it and settling it claims no bytes that are not there.
    unsettled_.push_back({count, written ? bytesBefore + static_cast<int64_t>(records.ends[i] - begin) : size_});
  }
  records_ = count;
}

void Journal::Settle(uint64_t count) {
  std::lock_guard lock(mu_);
  count = std::min<uint64_t>(count, unsettled_.size());
  if (stopped_ || count == 0) return;
  // The ends are cumulative, so the last settled value's entry covers all those before it.
  const End last = unsettled_[count - 1];
  unsettled_.erase(unsettled_.begin(), unsettled_.begin() + static_cast<std::ptrdiff_t>(count));
  if (unsettled_.empty()) {
    cutLocked();
    return;
  }
  settledRecords_ = last.records;
  settledBytes_ = last.bytes;
  if (settledBytes_ >= kCompactBytes) {
    compactLocked();
    return;
  }
  (void)writeLocked(fmt::format("{}{}}}\n", kMarkPrefix, settledRecords_));
}

void Journal::cutLocked() {
  // If this fails the counts stay as they are, so later ends and marks still number the records
  // left in the file.
  if (::ftruncate(fd_, 0) != 0) {
    log::ERRORF("[cache][journal] cut {}: {}\n", path_, ErrnoError("truncate", errno));
    complete_ = false;
    return;
  }
  (void)::lseek(fd_, 0, SEEK_SET);
  // All positions restart together with the file. The caller must have no unsettled values left,
  // or must drop them, since their ends refer to the old content.
  size_ = records_ = settledRecords_ = settledBytes_ = 0;
  complete_ = true;
  syncLocked();
}

// The unsettled records go to a new file, which then takes the journal's
// name. Mark lines among them are left behind: their counts are of the old
// file.
void Journal::compactLocked() {
  const std::string copyPath = dir_ + "/" + std::string(kJournalCopyName);
  const int copy = ::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int source = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  Result<> copied;
  if (copy < 0 || source < 0) copied = std::unexpected(ErrnoError("open " + (copy < 0 ? copyPath : path_), errno));
  // settledBytes_ is the end of the last settled record, so reading begins on a line boundary.
  if (copied && ::lseek(source, settledBytes_, SEEK_SET) < 0) copied = std::unexpected(ErrnoError("seek", errno));
  // Record lines kept, with their lengths and line feeds.
  std::vector<int64_t> kept;
  if (copied) {
    common::file::BufferedReader reader(source, common::file::kReaderBufferSize, kMaxSpoolRecordBytes);
    std::string out;
    for (;;) {
      auto line = reader.ReadLine();
      if (!line) {
        if (!common::file::IsEndOfFile(line.error())) copied = std::unexpected(line.error());
        break;
      }
      if (MarkOf(*line)) continue;
      out += *line;
      out += '\n';
      kept.push_back(static_cast<int64_t>(line->size()) + 1);
      if (out.size() >= size_t{64} * 1024) {
        copied = common::file::WriteAll(copy, out);
        out.clear();
        if (!copied) break;
      }
    }
    if (copied) copied = common::file::WriteAll(copy, out);
  }
  if (source >= 0) ::close(source);
  // Every unsettled value with a record has one line, in order.
  int64_t unsettledRecords = 0;
  // The differences add up to the records written for unsettled values; a value without one adds
  // 0. From 5 settled, ends of 6, 6 and 7 give 2.
  for (int64_t previous = settledRecords_; const End& end : unsettled_) {
    unsettledRecords += end.records - previous;
    previous = end.records;
  }
  // The rebuilding of the ends below indexes `kept` by record, so a differing count must stop the
  // compaction before the old file is replaced.
  if (copied && static_cast<int64_t>(kept.size()) != unsettledRecords) {
    copied = Fail(fmt::format("{} records after the settled ones, {} expected", kept.size(), unsettledRecords));
  }
  // Synced before the rename, so that with syncing on the journal's name does not pass to a file
  // whose data may not be on disk.
  if (copied && config::Config()->resend.sync > 0 && ::fdatasync(copy) != 0) {
    copied = std::unexpected(ErrnoError("sync " + copyPath, errno));
  }
  // Rename swaps the name in one step: a process killed around it leaves either the old journal or
  // the complete new one under path_.
  if (copied && ::rename(copyPath.c_str(), path_.c_str()) != 0) {
    copied = std::unexpected(ErrnoError("rename " + copyPath, errno));
  }
  if (!copied) {
    // The old file stays, with a mark: correct, only larger.
    if (copy >= 0) ::close(copy);
    ::unlink(copyPath.c_str());
    log::ERRORF("[cache][journal] compact {}: {}\n", path_, copied.error());
    (void)writeLocked(fmt::format("{}{}}}\n", kMarkPrefix, settledRecords_));
    return;
  }
  ::close(fd_);
  // The copy's offset is already at its end, so later appends continue there without a seek.
  fd_ = copy;
  int64_t records = 0;
  int64_t bytes = 0;
  // Rebases each end to the new file. With 5 settled, ends of 6, 6 and 7 records and kept lengths
  // 10 and 12 become {1, 10}, {1, 10} and {2, 22}.
  for (int64_t previous = settledRecords_; End & end : unsettled_) {
    if (end.records > previous) bytes += kept[static_cast<size_t>(records++)];
    previous = end.records;
    end = {records, bytes};
  }
  size_ = bytes;
  records_ = records;
  settledRecords_ = settledBytes_ = 0;
}

void Journal::syncLocked() {
  const int64_t every = config::Config()->resend.sync;
  if (every <= 0) return;
  const int64_t now = SteadySeconds();
  // Checked on writes and cuts, not by a timer. With an interval of 5 and a sync at second 100, a
  // write at 104 does not sync and one at 105 does.
  if (now - lastSync_ < every) return;
  // Set before the call, so a failing sync is also retried, and logged, no more than once per
  // interval.
  lastSync_ = now;
  if (::fdatasync(fd_) != 0) log::ERRORF("[cache][journal] sync {}: {}\n", path_, ErrnoError("fdatasync", errno));
}

bool Journal::Complete() const {
  std::lock_guard lock(mu_);
  return complete_;
}

Result<int64_t> Journal::SpoolAtStop() {
  std::lock_guard lock(mu_);
  // Set before the reading and kept on failure. The lock is held to the end, so no append can land
  // between reading the file and cutting it.
  stopped_ = true;
  JournalReplay found;
  auto batch = ReadJournal(path_, found);
  if (!batch) return std::unexpected(batch.error());
  // Returning here leaves the file uncut, so the next Open finds the same values again.
  if (!batch->empty() && !SpoolBoth(*batch, dir_, grayDir_)) return Fail("the spool could not keep them");
  cutLocked();
  unsettled_.clear();
  return batch->size();
}

}  // namespace agent::cache
