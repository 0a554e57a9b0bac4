// The spool refill: a task per spool directory resends the files that stopped
// receiving batches, newest first, in batches of up to 1000 values, and
// deletes each file once everything in it was delivered. A file that held
// lines it could not read as records is moved into the directory's damaged/
// instead, once its good records are delivered. Files older than
// resend.retentiontime are deleted unsent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/task.h"
#include "define/metric_value.h"

namespace agent::cache {

// The newest eligible file at the start of the current refill pass; shared by
// every refill task.
inline std::atomic<int64_t> LatestFileName{0};

// The longest spool record read back, far above any that the writer makes (a
// few hundred bytes): a longer line is skipped without being held and counts
// as unreadable.
inline constexpr size_t kMaxSpoolRecordBytes = 1 << 20;

// What the damaged/ directory of a spool directory may hold: moving a file in
// removes the oldest (by name) until the rest fits, each removal logged.
inline constexpr int64_t kDamagedMaxBytes = 16 << 20;

// A file goes to the gray servers when its path holds this text.
inline constexpr std::string_view kGrayDirection = "gray";

// The bound in seconds of the random pauses between batches and between
// persistent retries: 5 / percent, truncated (33).
inline constexpr double percent = 0.15;
inline constexpr int64_t kRefillPauseBound = static_cast<int64_t>(5 / percent);

// Every pause of the refill goes through one function, so that tests can run
// without waiting. Not synchronised: set before the refill tasks start.
using RefillPause = std::function<void(std::chrono::milliseconds)>;
void SetRefillPause(RefillPause pause);

// Starts the refill task of `dir`: one pass `interval` after the end of the
// previous one (on `clock`), for as long as the process runs. An empty `dir`
// (no spool configured) starts nothing.
void FillPointTimmer(const std::string& dir, std::chrono::milliseconds interval = std::chrono::seconds(1),
                     common::TickClock& clock = common::SteadyClock());

// One pass over `dir`: resends its eligible files from the newest on and stops
// at the first one that is not delivered.
void fillPointPass(const std::string& dir);

// The times of the files of `dir` that may be resent (older than
// resend.splittime and not being written), ascending. Files older than
// resend.retentiontime are deleted.
std::vector<int64_t> getFileNameArr(int64_t now, const std::string& dir);

// Sends the records of one file and deletes it, or moves it into damaged/
// when some of its lines could not be read (they are counted in
// define::UnmarshalFailedNum and logged once per file, the first as an excerpt);
// false when it was not delivered (the file then stays for a later pass).
bool ReadThroughBuff(const std::string& path);

// Up to three attempts; `direction` is kGrayDirection or empty.
bool sendData(MetricBatch& values, std::string_view direction);

// Keeps retrying with random pauses of up to `bound` seconds until the values
// are delivered (true) or a newer file of the main spool became eligible (false).
bool persistentSend(MetricBatch& values, std::string_view direction, int64_t bound);

// Whether the newest eligible file of resend.datadir is no longer LatestFileName.
bool checkLatestFileChange();

// One spool line read back into `out`, with the JSON decoder's error text.
Result<> ParseSpoolRecord(std::string_view line, MetricValue& out);

}  // namespace agent::cache
