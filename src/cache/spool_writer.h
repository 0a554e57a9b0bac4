// The spool writer: batches that could not be delivered are appended to files
// named by their creation time in Unix seconds, one JSON record per line.
#pragma once

#include <atomic>
#include <cstdint>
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

// Unix seconds of the last spool file this process created; 0 until the
// first. One value for both spool directories.
inline std::atomic<int64_t> storeTimeStamp{0};

// Appends the batch to the file of `dir` that is open for appending, creating
// one when needed. Failures are logged; the batch is not kept.
void startToStore(const MetricBatch& batch, const std::string& dir, int64_t now = UnixNow());

// The name of the file of `dir` to append to: the newest file while it is
// younger than resend.splittime, else a new file named by `now`. Empty on
// failure (logged).
std::string getDataFileName(const std::string& dir, int64_t now = UnixNow());

// Appends the values to the file, one record per line, through a 4096-byte
// write buffer. The file is marked as being written meanwhile.
void StoreThroughBuff(const std::string& path, const MetricBatch& values);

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

// Listing shared by the writer and the refill tasks.
struct SpoolFile {
  int64_t time;      // the name read as a number
  std::string name;  // the entry's own name
};

// A file name read as a decimal number with an optional sign.
Result<int64_t> ParseSpoolName(std::string_view name);

// The entries of `dir` whose names are numbers. Other names and
// sub-directories are logged at ERROR as "<tag> Invalid file Name: ..." and
// left out; a directory that cannot be read is logged as "<tag> Find data dir
// err: ..." and is an error.
Result<std::vector<SpoolFile>> ListSpoolFiles(const std::string& dir, std::string_view tag);

}  // namespace agent::cache
