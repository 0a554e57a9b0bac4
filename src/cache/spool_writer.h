// The spool writer: batches that could not be delivered are appended to files
// named by their creation time in Unix seconds, one JSON record per line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "define/metric_value.h"

namespace agent::cache {

// The current Unix time in seconds.
int64_t UnixNow();

// `later` - `earlier`, saturated instead of overflowing (file names are
// outside input and may hold any 64-bit number).
int64_t SecondsBetween(int64_t later, int64_t earlier);

// Appends the batch to the file of `dir` that is open for appending, creating
// the directory and the file when needed; each directory keeps its own
// current file. False when the batch was not kept (logged and counted; the
// batch is not kept anywhere else). Writes to the spool take turns.
bool startToStore(const MetricBatch& batch, const std::string& dir, int64_t now = UnixNow());

// The file of `dir` that startToStore appends to now, by its time; 0 before
// the first batch of this process.
int64_t CurrentSpoolFile(const std::string& dir);
// Forgets the current files, as a new process would (for tests).
void ForgetCurrentSpoolFiles();

// The name of the file of `dir` to append to: the newest file while it is
// younger than resend.splittime, else a new file named by `now`. Empty on
// failure (logged).
std::string getDataFileName(const std::string& dir, int64_t now = UnixNow());

// Appends the values to the file, one record per line, through a 4096-byte
// write buffer. The file is marked as being written meanwhile. A batch is
// written whole or not at all: after a failed write the file is cut back to
// its length before the batch, and the result is false (logged once).
bool StoreThroughBuff(const std::string& path, const MetricBatch& values);

// Removes the oldest spool files of `dir` until the directory holds at most
// `maxBytes`, each removal logged with its count of values.
void BoundSpool(const std::string& dir, int64_t maxBytes);

// Appends the record of a value that the servers refused to the file
// "rejected" of `dir`, and logs it once with `reason`. The file holds at most
// kRejectedMaxBytes; past that a value is only counted and logged.
inline constexpr int64_t kRejectedMaxBytes = 4 << 20;
void StoreRejected(const MetricValue& value, const std::string& dir, std::string_view reason);

// Creates (or truncates) the file and closes it.
Result<> CreateFile(const std::string& path);

// Appends the record of `value` and a line feed to `out`. A value whose Value
// is NaN or infinite has no JSON form: nothing is appended and the result is
// false.
bool AppendSpoolRecord(std::string& out, const MetricValue& value);

// Writing marks: they keep the refill tasks away from a file while a batch is
// appended to it. Keyed by the bare file name.
inline constexpr bool Lock = true;
inline constexpr bool UnLock = false;

struct FileStateLock {
  std::mutex mu;
  // Set under `mu`, read without it.
  std::atomic<bool> IsWriting{false};
  std::string FileName;
};

void ModifyFileState(const std::string& name, bool flag);
bool GetFileState(const std::string& name);

// Names of a spool directory that are not spool files: the journal of the
// values in memory (and its copy while it is compacted), the values the
// servers refused, and the files that could not be read as records. Listings
// pass over them without a word.
inline constexpr std::string_view kJournalName = "journal";
inline constexpr std::string_view kJournalCopyName = "journal.tmp";
inline constexpr std::string_view kRejectedName = "rejected";
inline constexpr std::string_view kDamagedDirName = "damaged";

// Listing shared by the writer and the refill tasks.
struct SpoolFile {
  int64_t time;      // the name read as a number
  std::string name;  // the entry's own name
};

// A file name read as a decimal number with an optional sign.
Result<int64_t> ParseSpoolName(std::string_view name);

// The entries of `dir` whose names are numbers. The names above are passed
// over; other names and
// sub-directories are logged at ERROR as "<tag> Invalid file Name: ..." and
// left out; a directory that cannot be read is logged as "<tag> Find data dir
// err: ..." and is an error.
Result<std::vector<SpoolFile>> ListSpoolFiles(const std::string& dir, std::string_view tag);

// Takes the spool files of `dir` from the oldest on (listed with `tag`) until
// the directory holds at most `maxBytes`: `remove` removes one of `bytes`
// (logging it) and says whether it is gone.
void RemoveOldestBeyond(
    const std::string& dir, int64_t maxBytes, std::string_view tag,
    const std::function<bool(const std::string& path, const SpoolFile& file, int64_t bytes)>& remove);

}  // namespace agent::cache
