// The spool writer and the refill: files on disk in a temporary directory,
// fake senders, and pauses that are recorded instead of slept.
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/fill_point.h"
#include "cache/senders.h"
#include "cache/spool_writer.h"
#include "common/file.h"
#include "config/config.h"
#include "define/counters.h"
#include "support/lines.h"
#include "support/manual_clock.h"
#include "talvern/log/log.h"

namespace agent::cache {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Both are in seconds. The refill tests name their files by ages between the two: 1000 is past
// 300, so the file is no longer appended to, and short of 3600, so it is not yet expired. Changing
// either constant means checking those ages again.
constexpr int64_t kSplitTime = 300;
constexpr int64_t kRetentionTime = 3600;

// Sets every field of a record but the tags, so records whose metric names have the same length
// also take the same number of bytes. The max_bytes test counts on that, and the reader test uses
// the endpoint set here to show that old contents are cleared.
MetricValue Value(const std::string& metric, double value = 1.5) {
  MetricValue v;
  v.set_metric(metric);
  v.set_endpoint("10.0.0.1");
  v.set_value(value);
  v.set_timestamp(1700000000);
  v.set_metrictype("gauge");
  v.set_frequency(10);
  return v;
}

MetricBatch Batch(const std::vector<std::string>& metrics) {
  MetricBatch batch;
  for (const auto& metric : metrics) *batch.Add() = Value(metric);
  return batch;
}

// The text ends with the line feed that AppendSpoolRecord adds, so its size is what one record
// takes on disk. Callers that need the bare JSON have to cut the last character off.
std::string Record(const MetricValue& value) {
  std::string text;
  AppendSpoolRecord(text, value);
  return text;
}

// A last line without a line feed still counts. A file that cannot be opened gives an empty list
// and no failure, so an empty result alone does not prove that the file is there.
std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The Metric field of every record of a spool file.
std::vector<std::string> Metrics(const fs::path& path) {
  std::vector<std::string> metrics;
  for (const auto& line : Lines(path)) {
    MetricValue value;
    // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions that return
    // void. An unreadable line fails the test but still adds an entry, so the list keeps one entry
    // per line.
    EXPECT_TRUE(ParseSpoolRecord(line, value).has_value()) << line;
    metrics.push_back(value.metric());
  }
  return metrics;
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search goes on one character after the start of the last match, not after its end, so
  // overlapping matches count too: "aa" is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Drops the calling thread's power to bypass file permissions (root's
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH) while it lives. Capabilities
// belong to the thread, so the logger's writer keeps its own.
class WithoutPermissionBypass {
 public:
  // If reading the capabilities fails, dropped_ stays false and the destructor changes nothing.
  // The header's zero pid means the calling thread, so the object has to be destroyed on the
  // thread that made it.
  WithoutPermissionBypass() {
    // This version of the interface splits each capability set over two 32-bit words, which is why
    // the data arrays have two elements.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // The change is made on a copy, so saved_ still holds the original sets for the destructor.
    // Both capabilities have numbers below 32 and so sit in the first element. Only the effective
    // set is reduced; the permitted set is untouched, and that is what allows the thread to raise
    // them again.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionBypass() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would carry dropped_ along and restore the capabilities when it dies, possibly while
  // the first object still needs them gone.
  WithoutPermissionBypass(const WithoutPermissionBypass&) = delete;
  WithoutPermissionBypass& operator=(const WithoutPermissionBypass&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// Gives each test a fresh root directory with the spool and the log side by side, and points the
// process-wide settings, senders and pause hook at this object. A test steers the outcome of a
// send through deliver_, acts in the middle of a pass through onPause_, and afterwards reads
// sends_, pauses_ and the log.
class SpoolTest : public testing::Test {
 protected:
  // One call of a sender. The gray sender is not told an attempt number, so its calls are recorded
  // with -1. The metric names are copied out, because the batch belongs to the caller and is gone
  // or changed by the time a test looks.
  struct Send {
    bool gray;
    int attempt;
    std::vector<std::string> metrics;
  };

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "spool_test_XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern holds the real directory name only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    spool_ = root_ / "spool";
    fs::create_directories(spool_);
    // The log directory lies next to the spool and not inside it; otherwise the log files would
    // turn up as spool entries with invalid names.
    log::InitLogger((root_ / "log").string(), "spool_", ".log", 50, "DEBUG");

    config::GlobalConfig record;
    record.resend.enabled = true;
    record.resend.splittime = kSplitTime;
    record.resend.retentiontime = kRetentionTime;
    record.resend.datadir = spool_.string();
    config::SetConfig(record);

    // The current file of each directory and the newest resent name live outside the fixture and
    // would carry over from the test before.
    ForgetCurrentSpoolFiles();
    LatestFileName = 0;
    // The pause returns at once, so retry rounds take no real time. The pause is stored before
    // onPause_ runs, so a hook that looks at pauses_.size() counts the one in progress: it sees 1
    // at the first pause.
    SetRefillPause([this](milliseconds pause) {
      pauses_.push_back(pause);
      if (onPause_) onPause_();
    });
    // The first function stands for the main servers, the second for the gray ones. Both capture
    // this fixture, so they may only be called while the test is alive; the background task test
    // installs senders of its own for that reason.
    SetSenders({
        [this](MetricBatch& batch, int attempt) { return Sent(false, attempt, batch); },
        [this](MetricBatch& batch) { return Sent(true, -1, batch); },
    });
  }

  void TearDown() override {
    // Flushed first so that pending lines are written while the log directory still exists. The
    // error_code form of remove_all keeps a failed cleanup from throwing out of the teardown.
    log::Flush();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Shared body of both fake senders. The call is recorded before deliver_ decides, so failed
  // sends show up in sends_ as well.
  Result<> Sent(bool gray, int attempt, const MetricBatch& batch) {
    Send send{gray, attempt, {}};
    for (const auto& value : batch) send.metrics.push_back(value.metric());
    sends_.push_back(std::move(send));
    // The index counts from 0 over both directions and restarts when a test clears sends_. With
    // `call >= 2` as the rule, calls 0 and 1 fail and call 2 is the first to be delivered.
    if (deliver_(static_cast<int>(sends_.size()) - 1)) return {};
    return Fail("transfer down");
  }

  // A spool file named `time` holding `lines`.
  fs::path WriteFile(const fs::path& dir, int64_t time, const std::vector<std::string>& lines) {
    // Makes missing parents too, so a test may name a directory that does not exist yet. An
    // existing file of the same name is replaced, not appended to.
    fs::create_directories(dir);
    const fs::path path = dir / std::to_string(time);
    std::ofstream out(path);
    for (const auto& line : lines) out << line << '\n';
    return path;
  }

  // A spool file of valid records, one per metric name.
  fs::path WriteRecords(const fs::path& dir, int64_t time, const std::vector<std::string>& metrics) {
    std::vector<std::string> lines;
    for (const auto& metric : metrics) {
      std::string record = Record(Value(metric));
      record.pop_back();  // the line feed
      lines.push_back(record);
    }
    return WriteFile(dir, time, lines);
  }

  // directory_iterator gives no fixed order, hence the sort. It sorts as text, which matches the
  // order in time only for names with the same number of digits. Subdirectories are listed as
  // well, so a damaged/ directory would appear here.
  std::vector<std::string> Entries(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string LogText() const {
    // Lines can still be waiting in the logger; without the flush a test could look for a line
    // that has not reached the disk.
    log::Flush();
    std::string text;
    for (const auto& entry : fs::directory_iterator(root_ / "log")) {
      text += common::file::ToString(entry.path().string()).value_or("");
    }
    return text;
  }

  fs::path root_;
  fs::path spool_;
  std::vector<Send> sends_;
  std::function<bool(int call)> deliver_ = [](int) { return true; };
  std::vector<milliseconds> pauses_;
  std::function<void()> onPause_;
};

// --- Writer -----------------------------------------------------------------

TEST_F(SpoolTest, BatchesWithinTheSplitTimeShareOneFile) {
  // A failure every 10 seconds: the first file takes the batches up to its
  // split time, the next failure starts a file of its own.
  const int64_t start = 1700000000;
  // Offsets 0 to 310 make 32 batches. The one at 300 is exactly the split time after the start and
  // still goes to the first file, which gives 31 records there; the one at 310 opens the second.
  for (int64_t offset = 0; offset <= kSplitTime + 10; offset += 10) {
    startToStore(Batch({"m" + std::to_string(offset)}), spool_.string(), start + offset);
  }
  const std::string first = std::to_string(start);
  const std::string second = std::to_string(start + kSplitTime + 10);
  EXPECT_THAT(Entries(spool_), ElementsAre(first, second));
  const auto firstMetrics = Metrics(spool_ / first);
  ASSERT_EQ(firstMetrics.size(), 31u);
  EXPECT_EQ(firstMetrics.front(), "m0");
  EXPECT_EQ(firstMetrics.back(), "m300");
  EXPECT_THAT(Metrics(spool_ / second), ElementsAre("m310"));
  EXPECT_EQ(CurrentSpoolFile(spool_.string()), start + kSplitTime + 10);
}

TEST_F(SpoolTest, AfterARestartTheNewestListedFileIsAppendedToWithinItsSplitTime) {
  struct Case {
    int64_t newestAge;
    bool appended;
  };
  // The limit is inclusive: a newest file aged 300 seconds is still appended to, one aged 301 is
  // not.
  for (const Case& c : {Case{100, true}, Case{kSplitTime, true}, Case{kSplitTime + 1, false}}) {
    SCOPED_TRACE(c.newestAge);
    fs::remove_all(spool_);
    ForgetCurrentSpoolFiles();  // a new process
    const int64_t now = 1700000000;
    // This second file shows that the newest one is picked and not just the first one listed. In
    // the appended cases the directory must still hold these two files and no third.
    WriteRecords(spool_, now - 1000, {"older"});
    const fs::path newest = WriteRecords(spool_, now - c.newestAge, {"before"});

    startToStore(Batch({"after"}), spool_.string(), now);

    if (c.appended) {
      EXPECT_THAT(Metrics(newest), ElementsAre("before", "after"));
      EXPECT_EQ(Entries(spool_).size(), 2u);
      EXPECT_EQ(CurrentSpoolFile(spool_.string()), now - c.newestAge);
    } else {
      EXPECT_THAT(Metrics(newest), ElementsAre("before"));
      EXPECT_THAT(Metrics(spool_ / std::to_string(now)), ElementsAre("after"));
      EXPECT_EQ(CurrentSpoolFile(spool_.string()), now);
    }
  }
}

TEST_F(SpoolTest, TheLargestNumericNameIsTheCandidateForAppending) {
  WriteFile(spool_, 100, {});
  WriteFile(spool_, 200, {});
  std::ofstream(spool_ / "abc").put('x');
  fs::create_directory(spool_ / "250");  // a directory is never appended to

  // By number alone the directory 250 would win over 200. The result is the bare file name without
  // its directory.
  EXPECT_EQ(getDataFileName(spool_.string(), 250), "200");

  const std::string log = LogText();
  EXPECT_THAT(
      log, HasSubstr("[ERROR][cache][getDataFileName] Invalid file Name: abc, err: parsing \"abc\": invalid syntax\n"));
  EXPECT_THAT(log, HasSubstr("[cache][getDataFileName] Invalid file Name: 250, err: is a directory\n"));
}

TEST_F(SpoolTest, ValuesWithoutAJsonFormAreLeftOut) {
  MetricBatch batch = Batch({"a", "nan", "b"});
  // JSON has no way to write NaN. The value sits in the middle of the batch, so the test shows
  // that the records on both sides of it are still written.
  batch[1].set_value(std::nan(""));
  startToStore(batch, spool_.string(), 1700000000);
  EXPECT_THAT(Metrics(spool_ / "1700000000"), ElementsAre("a", "b"));
}

TEST_F(SpoolTest, RecordText) {
  // Starts from a default value and lets the case set what it needs, so every field not named in a
  // case stays empty or zero and must be missing from the text.
  const auto with = [](auto change) {
    MetricValue value;
    change(value);
    return value;
  };
  // An empty text can serve as the mark for "no record" because even a value with nothing set is
  // written as "{}".
  struct Case {
    MetricValue value;
    std::string text;  // empty: no record
  };
  const Case cases[] = {
      {with([](MetricValue& v) {
         v.set_metric("sys.host.cpu.usage");
         v.set_endpoint("10.0.0.1");
         v.set_tags("cpu=cpu0,core=1");
         v.set_value(12.3);
         v.set_timestamp(1700000000);
         v.set_metrictype("gauge");
         v.set_frequency(10);
       }),
       R"({"Metric":"sys.host.cpu.usage","Endpoint":"10.0.0.1","Tags":"cpu=cpu0,core=1","Value":12.3,)"
       R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":10})"},
      // Empty texts and zero numbers are left out.
      {with([](MetricValue& v) {
         v.set_metric("m");
         v.set_metrictype("gauge");
       }),
       R"({"Metric":"m","MetricType":"gauge"})"},
      {MetricValue(), "{}"},
      // Shortest texts that read back to the same double.
      {with([](MetricValue& v) { v.set_value(0.1 + 0.2); }), R"({"Value":0.30000000000000004})"},
      {with([](MetricValue& v) { v.set_value(-2.5); }), R"({"Value":-2.5})"},
      {with([](MetricValue& v) { v.set_value(100); }), R"({"Value":100})"},
      {with([](MetricValue& v) { v.set_value(1e21); }), R"({"Value":1e+21})"},
      {with([](MetricValue& v) { v.set_value(-7e-9); }), R"({"Value":-7e-09})"},
      {with([](MetricValue& v) { v.set_timestamp(-1); }), R"({"Timestamp":-1})"},
      // Escapes; bytes that are not UTF-8 become U+FFFD.
      {with([](MetricValue& v) { v.set_tags("a\"b\\c\nd\te\x01/é€😀"); }),
       "{\"Tags\":\"a\\\"b\\\\c\\nd\\te\\u0001/é€😀\"}"},
      {with([](MetricValue& v) { v.set_tags("x\xff\xc3(y\xed\xa0\x80z"); }),
       R"({"Tags":"x\ufffd\ufffd(y\ufffd\ufffd\ufffdz"})"},
      {with([](MetricValue& v) { v.set_value(std::nan("")); }), ""},
      {with([](MetricValue& v) { v.set_value(-std::numeric_limits<double>::infinity()); }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Text already in the buffer shows two rules at once: a record is appended behind what is
    // there, and a value that cannot be written leaves the buffer exactly as it was.
    std::string text = "kept";
    const bool written = AppendSpoolRecord(text, c.value);
    if (c.text.empty()) {
      EXPECT_FALSE(written);
      EXPECT_EQ(text, "kept");
      continue;
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(text, "kept" + c.text + "\n");
    // The reader gets the same value back (the U+FFFD case aside).
    MetricValue back;
    ASSERT_TRUE(ParseSpoolRecord(c.text, back).has_value());
    if (c.text.find("ufffd") == std::string::npos) {
      // Comparing the serialized messages covers every field, so a field the reader dropped would
      // show even where the case does not name it. A replaced byte cannot come back, which is why
      // those cases are passed over.
      EXPECT_EQ(back.SerializeAsString(), c.value.SerializeAsString());
    }
  }
}

TEST_F(SpoolTest, RecordsAreReadInAnyJsonSpelling) {
  // The writer's own form takes a quick path; every other spelling goes
  // through the JSON decoder. Both must give the same values.
  struct Case {
    std::string line;
    std::string metric;  // "" when the line is refused
    double value = 0;
    int64_t timestamp = 0;
  };
  // The accepted cases fix the loose rules: key names match in either letter case, unknown keys
  // are skipped, null leaves the field at its default, and the last of two equal keys wins. The
  // refused ones include numbers out of range: 9223372036854775808 is one more than the largest
  // int64_t, while -9223372036854775808 just fits.
  const Case cases[] = {
      {R"({"Metric":"m","Value":1.5,"Timestamp":7})", "m", 1.5, 7},
      {R"({"Metric":"a\"\\\/\b\f\n\r\tz"})", "a\"\\/\b\f\n\r\tz"},
      {R"( { "metric" : "m" , "VALUE" : 15e-1 , "timestamp" : 7 } )", "m", 1.5, 7},
      {R"({"Timestamp":7,"Metric":"m"})", "m", 0, 7},
      {R"({"Metric":"\u00e9\ud83d\ude00","Other":[1,{"x":null}]})", "é😀"},
      {R"({"Metric":"é","Value":null})", "é"},
      {R"({"Metric":"a","Metric":"b"})", "b"},
      {R"({"Metric":"m","Value":-0.0,"Timestamp":-9223372036854775808})", "m", 0, INT64_MIN},
      {R"({"Metric":"m","Value":1e400})", ""},
      {R"({"Metric":"m","Value":01})", ""},
      {R"({"Metric":"m","Timestamp":1.5})", ""},
      {R"({"Metric":"m","Timestamp":9223372036854775808})", ""},
      {R"({"Metric":"m"}x)", ""},
      {R"({"Metric":"m")", ""},
      {R"({"Metric":"a)"
       "\x01"
       R"("})",
       ""},
      {"[1]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The target is filled beforehand, endpoint included, because a caller may reuse one object
    // for many lines and must not see fields of the line before.
    MetricValue value = Value("stale");
    const auto parsed = ParseSpoolRecord(c.line, value);
    if (c.metric.empty()) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(value.metric(), c.metric);
    // An exact comparison is right here, as both forms must decode to the same double. Negative
    // zero equals zero, so the -0.0 case does not check the sign.
    EXPECT_EQ(value.value(), c.value);
    EXPECT_EQ(value.timestamp(), c.timestamp);
    EXPECT_EQ(value.endpoint(), "");  // nothing stays from before
  }
}

TEST_F(SpoolTest, LargeBatchesAreWrittenWhole) {
  // Many write-buffer fills in one batch, with a record far larger than the buffer.
  std::vector<std::string> metrics;
  for (int i = 0; i < 3000; ++i) metrics.push_back("m" + std::to_string(i));
  // The oversized record sits in the middle, with 1499 records after it, so a mistake in how it
  // passes the buffer would damage or reorder what follows.
  metrics[1500] = std::string(10000, 'x');
  startToStore(Batch(metrics), spool_.string(), 1700000000);
  EXPECT_EQ(Metrics(spool_ / "1700000000"), metrics);
  EXPECT_FALSE(GetFileState("1700000000"));  // the writing mark is cleared
}

TEST_F(SpoolTest, AFailedWriteLosesTheWholeBatchWithOneLine) {
  // Every write to this device fails with "No space left on device".
  std::vector<std::string> metrics;
  for (int i = 0; i < 100; ++i) metrics.push_back("m" + std::to_string(i));
  // Called directly and not through startToStore, which picks the file name from the time and so
  // could not be pointed at this device.
  EXPECT_FALSE(StoreThroughBuff("/dev/full", Batch(metrics)));

  const std::string log = LogText();
  EXPECT_EQ(Occurrences(log, "[cache][storeThroughBuff] Write data: "), 1) << log;
  EXPECT_THAT(log, HasSubstr("[ERROR][cache][storeThroughBuff] Write data: 100 values not written, file: /dev/full, "
                             "error: write: No space left on device\n"));
  // The writing mark is kept under the file's bare name, "full" here, and must be cleared after a
  // failed write too. A mark left behind would keep the refill from reading the file.
  EXPECT_FALSE(GetFileState("full"));
}

TEST_F(SpoolTest, ABatchCutShortByAFullDiskLeavesTheFileAsItWas) {
  // The file-size limit stands in for a full disk: the second batch fails
  // part-way, after some of its buffers were written.
  std::vector<std::string> metrics;
  for (int i = 0; i < 1000; ++i) metrics.push_back("m" + std::to_string(i));
  const int64_t now = 1700000000;
  ASSERT_TRUE(startToStore(Batch({"first"}), spool_.string(), now));
  const fs::path file = spool_ / std::to_string(now);
  const auto before = fs::file_size(file);

  // By default SIGXFSZ ends the process when a write passes the file-size limit. With the signal
  // ignored, the write fails with "File too large" instead, which is the error the test looks for.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  // Leaves room for 12388 bytes after the first record. A record here takes over 100 bytes, so the
  // 1000 of them need far more than that, and the odd 100 bytes make a write stop part-way and not
  // on a multiple of 4096.
  limited.rlim_cur = before + 3 * 4096 + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The counters run on for the life of the process and other tests add to them, so only the
  // difference across the call means anything.
  const int64_t failedBefore = define::SpoolFailedNum;
  // The result is kept and checked later, since the limit holds for the whole process, log files
  // included, and has to be lifted before the test goes on.
  const bool stored = startToStore(Batch(metrics), spool_.string(), now + 1);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(stored);
  EXPECT_EQ(define::SpoolFailedNum - failedBefore, 1000);
  EXPECT_EQ(fs::file_size(file), before);
  ASSERT_TRUE(startToStore(Batch({"third"}), spool_.string(), now + 2));
  // The third batch lands straight behind the first. Had the failed batch left any piece of a
  // record, Metrics would report an unreadable line here.
  EXPECT_THAT(Metrics(file), ElementsAre("first", "third"));
  EXPECT_THAT(LogText(), HasSubstr("[cache][storeThroughBuff] Write data: 1000 values not written, file: " +
                                   file.string() + ", error: write: File too large\n"));
}

TEST_F(SpoolTest, AnUncreatableDirectoryLosesTheBatch) {
  // A plain file in the place of a parent directory stops the creation for every user. Missing
  // permissions would not stop a test that runs as root.
  std::ofstream(root_ / "plain").put('x');
  const fs::path dir = root_ / "plain" / "spool";
  const int64_t failedBefore = define::SpoolFailedNum;

  EXPECT_FALSE(startToStore(Batch({"lost", "too"}), dir.string(), 1700000000));

  // 0 means that the directory has no current file: a failed creation must not leave a name behind
  // that later batches would be written to.
  EXPECT_EQ(CurrentSpoolFile(dir.string()), 0);
  EXPECT_EQ(define::SpoolFailedNum - failedBefore, 2);
  EXPECT_THAT(LogText(), HasSubstr("[cache][startToStore] Create directory: " + dir.string() +
                                   ", err: Not a directory, 2 values not written\n"));
}

TEST_F(SpoolTest, EachDirectoryKeepsItsOwnFileAndIsMadeAgainAtAnyWrite) {
  // A joint outage: both paths spool, each into a directory not made yet.
  const fs::path main = root_ / "fresh" / "spool";
  const fs::path gray = root_ / "fresh" / "spool_gray";
  const int64_t now = 1700000000;
  EXPECT_TRUE(startToStore(Batch({"main1"}), main.string(), now));
  EXPECT_TRUE(startToStore(Batch({"gray1"}), gray.string(), now + 1));
  // Comes after a write to the other directory. With one shared current file it would go to the
  // gray file's name, so finding main2 in main's first file shows that the two are kept apart.
  EXPECT_TRUE(startToStore(Batch({"main2"}), main.string(), now + 2));
  EXPECT_THAT(Metrics(main / std::to_string(now)), ElementsAre("main1", "main2"));
  EXPECT_THAT(Metrics(gray / std::to_string(now + 1)), ElementsAre("gray1"));

  // A directory removed while the agent runs is made again with the next batch.
  fs::remove_all(gray);
  EXPECT_TRUE(startToStore(Batch({"gray2"}), gray.string(), now + 3));
  // The new file has the name now + 1 although the batch came at now + 3: the remembered current
  // file outlives the removal of its directory and is still within its split time.
  EXPECT_THAT(Metrics(gray / std::to_string(now + 1)), ElementsAre("gray2"));
  EXPECT_THAT(LogText(), testing::Not(HasSubstr("failed to open write file")));
}

TEST_F(SpoolTest, WithoutADirectoryBatchesAreDroppedWithALineAMinute) {
  const int64_t now = 1700000000;
  const int64_t droppedBefore = define::SpoolDroppedNum;
  // Sizes of the batches and the seconds after `now` they come at.
  const std::pair<int, int64_t> batches[] = {{2, 0}, {3, 10}, {4, 59}, {5, 60}, {1, 61}};
  // The first batch logs its 2 values at once. Those at 10 and 59 seconds are only counted, and
  // the one at 60 logs 3 + 4 + 5 = 12. The last, at 61, adds its value without a line, so the
  // counter shows 15 while the two lines add up to 14.
  for (const auto& [size, at] : batches) {
    EXPECT_FALSE(startToStore(Batch(std::vector<std::string>(size, "m")), "", now + at));
  }
  EXPECT_EQ(define::SpoolDroppedNum - droppedBefore, 15);
  const std::string log = LogText();
  const std::string line = "[ERROR][cache][startToStore] no spool directory configured: ";
  EXPECT_EQ(Occurrences(log, line), 2) << log;
  EXPECT_THAT(log, HasSubstr(line + "2 values dropped since the last line\n"));
  EXPECT_THAT(log, HasSubstr(line + "12 values dropped since the last line\n"));
  // Nothing lands outside the configured directories (an empty name once meant "/").
  EXPECT_FALSE(fs::exists("/" + std::to_string(now)));
  EXPECT_FALSE(fs::exists(std::to_string(now)));
}

TEST_F(SpoolTest, MaxBytesRemovesTheOldestFilesFirst) {
  const int64_t now = 1700000000;
  WriteRecords(spool_, now - 2000, {"a", "b", "c"});
  WriteRecords(spool_, now - 1000, {"d", "e"});
  // All metric names in this test are one letter long, so all records have the same size and the
  // bound can be given as a number of records, here four.
  const auto recordBytes = static_cast<int64_t>(Record(Value("a")).size());
  config::UpdateConfig([&](config::GlobalConfig& c) { c.resend.max_bytes = 4 * recordBytes; });
  const int64_t removedBefore = define::SpoolRemovedNum;

  // Six records in all: the oldest file goes, which brings the spool to three.
  EXPECT_TRUE(startToStore(Batch({"f"}), spool_.string(), now));
  EXPECT_THAT(Entries(spool_), ElementsAre(std::to_string(now - 1000), std::to_string(now)));
  EXPECT_EQ(define::SpoolRemovedNum - removedBefore, 3);
  EXPECT_THAT(LogText(), HasSubstr("[cache][BoundSpool] spool " + spool_.string() + " over resend.max_bytes " +
                                   std::to_string(4 * recordBytes) + ": removed the oldest file " +
                                   std::to_string(now - 2000) + ", 3 values lost\n"));

  // A batch larger than the bound leaves nothing older than itself.
  EXPECT_TRUE(startToStore(Batch({"g", "h", "i", "j"}), spool_.string(), now));
  // Now seven records are there: d and e in the older file, f to j in the current one. Removing
  // the older file leaves five, still over four, so the current file goes as well. The store
  // itself still reports success.
  EXPECT_THAT(Entries(spool_), IsEmpty());
  EXPECT_EQ(define::SpoolRemovedNum - removedBefore, 3 + 2 + 5);
}

TEST_F(SpoolTest, WithoutAFileOfItsOwnTheWriterNamesANewFileByTheCurrentTime) {
  // The directory cannot be listed but can be written to: the batch must not
  // go to a file named 0, which the refill would delete unsent.
  WriteRecords(spool_, 1700000000 - 100, {"older"});
  // Without read permission the directory cannot be listed, while write and execute still allow a
  // file to be created in it by name.
  fs::permissions(spool_, fs::perms::owner_write | fs::perms::owner_exec);
  {
    // Root would list the directory regardless of its mode. The block ends the object before the
    // permissions are put back, so the checks below run with the usual capabilities.
    const WithoutPermissionBypass unprivileged;
    startToStore(Batch({"kept"}), spool_.string(), 1700000000);
  }
  fs::permissions(spool_, fs::perms::owner_all);
  EXPECT_THAT(LogText(), HasSubstr("[cache][getDataFileName] Find data dir err: open " + spool_.string()));
  EXPECT_THAT(Metrics(spool_ / "1700000000"), ElementsAre("kept"));
  EXPECT_FALSE(fs::exists(spool_ / "0"));
}

// --- Refill -----------------------------------------------------------------

TEST_F(SpoolTest, AFileIsSentInBatchesOf1000AndThenDeleted) {
  std::vector<std::string> metrics;
  for (int i = 0; i < 2500; ++i) metrics.push_back("m" + std::to_string(i));
  // The age is taken from the file's name and not from its modification time: the file is written
  // just now and still counts as 1000 seconds old.
  const fs::path file = WriteRecords(spool_, UnixNow() - 1000, metrics);

  fillPointPass(spool_.string());

  ASSERT_EQ(sends_.size(), 3u);
  std::vector<std::string> sent;
  for (const Send& send : sends_) {
    EXPECT_FALSE(send.gray);
    EXPECT_EQ(send.attempt, 0);
    sent.insert(sent.end(), send.metrics.begin(), send.metrics.end());
  }
  EXPECT_EQ(sends_[0].metrics.size(), 1000u);
  EXPECT_EQ(sends_[1].metrics.size(), 1000u);
  EXPECT_EQ(sends_[2].metrics.size(), 500u);
  // Comparing the joined batches with the input shows that nothing is lost, doubled or reordered
  // where one batch ends and the next begins.
  EXPECT_EQ(sent, metrics);
  EXPECT_FALSE(fs::exists(file));
  // A pause after each full batch, two after the file.
  ASSERT_EQ(pauses_.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_LE(pauses_[i], std::chrono::seconds(32));
  EXPECT_LE(pauses_[3], milliseconds(999));
}

TEST_F(SpoolTest, TheNewestFileIsResentFirst) {
  const int64_t now = UnixNow();
  WriteRecords(spool_, now - 2000, {"old"});
  WriteRecords(spool_, now - 1000, {"new"});
  const fs::path young = WriteRecords(spool_, now - 100, {"young"});  // still open for appending

  fillPointPass(spool_.string());

  ASSERT_EQ(sends_.size(), 2u);
  EXPECT_THAT(sends_[0].metrics, ElementsAre("new"));
  EXPECT_THAT(sends_[1].metrics, ElementsAre("old"));
  // The newest file that was up for resending is remembered, not the newest in the directory: the
  // young one, 100 seconds old, is within its split time and does not count.
  EXPECT_EQ(LatestFileName.load(), now - 1000);
  EXPECT_THAT(Entries(spool_), ElementsAre(young.filename().string()));
}

TEST_F(SpoolTest, FilesPastTheRetentionTimeAreDeletedUnsent) {
  const int64_t now = UnixNow();
  WriteRecords(spool_, now - kRetentionTime - 1, {"expired"});
  const fs::path young = WriteRecords(spool_, now - 100, {"young"});

  // The list is empty for two reasons: one file is a second past the retention time, the other is
  // still open for appending. Only the first may be deleted.
  EXPECT_THAT(getFileNameArr(now, spool_.string()), IsEmpty());
  fillPointPass(spool_.string());

  EXPECT_THAT(sends_, IsEmpty());
  EXPECT_THAT(Entries(spool_), ElementsAre(young.filename().string()));
}

TEST_F(SpoolTest, AFileBeingWrittenIsNotRead) {
  const int64_t time = UnixNow() - 1000;
  const fs::path file = WriteRecords(spool_, time, {"a"});
  // The state is kept by bare file name, without the directory. A locked file is put off and not
  // lost, as the pass after the unlock shows.
  ModifyFileState(std::to_string(time), Lock);
  EXPECT_TRUE(GetFileState(std::to_string(time)));

  fillPointPass(spool_.string());
  EXPECT_THAT(sends_, IsEmpty());
  EXPECT_TRUE(fs::exists(file));

  ModifyFileState(std::to_string(time), UnLock);
  fillPointPass(spool_.string());
  ASSERT_EQ(sends_.size(), 1u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SpoolTest, UnreadableLinesAreCountedLoggedOnceAndTheirFileMovedAside) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> sent;  // in the one send of the file
    int64_t failed;
    std::string logged;  // the file's one line about its unreadable records
  };
  const std::string a = Record(Value("a")), b = Record(Value("b"));
  const std::string unmarshal = "[receiver][ReadThroughBuff] unmarshal failed, content: ";
  // In the first case "garbage", the empty line and the text in place of a number make three
  // failures, while a and b still go out in one batch. Only the first unreadable line of a file is
  // quoted in the log, with bytes outside printable ASCII written as escapes.
  const Case cases[] = {
      {"mixed",
       {a.substr(0, a.size() - 1), "garbage", "", R"({"Value":"text"})", b.substr(0, b.size() - 1)},
       {"a", "b"},
       3,
       unmarshal + "garbage, err=json: "},
      {"type error",
       {R"({"Value":"text"})"},
       {},
       1,
       unmarshal + "{\"Value\":\"text\"}, err=json: cannot unmarshal string into Value of type double\n"},
      {"empty line", {""}, {}, 1, unmarshal + ", err=json: "},
      {"bytes", {"\x01\xfe\\"}, {}, 1, unmarshal + "\\x01\\xfe\\\\, err=json: "},
      // Nothing readable: the empty batch counts as delivered.
      {"all invalid", {"x", "{"}, {}, 2, unmarshal + "x, err=json: "},
      {"empty", {}, {}, 0, ""},
  };
  // Each case counts this down by one, so every file has its own name and a file moved to damaged/
  // by one case cannot be mistaken for that of another.
  int64_t time = UnixNow() - 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sends_.clear();
    const int64_t failedBefore = define::UnmarshalFailedNum.load();
    // The log grows over all the cases; cutting it at this length leaves only the lines of the
    // current one.
    const size_t logBefore = LogText().size();
    const fs::path file = WriteFile(spool_, --time, c.lines);

    fillPointPass(spool_.string());

    // One send is expected even for a file with no readable record, or with no lines at all. That
    // empty batch is what lets the file be finished and removed from the spool.
    ASSERT_EQ(sends_.size(), 1u);
    EXPECT_EQ(sends_[0].metrics, c.sent);
    EXPECT_EQ(define::UnmarshalFailedNum.load() - failedBefore, c.failed);
    EXPECT_FALSE(fs::exists(file));
    const fs::path damaged = spool_ / "damaged" / file.filename();
    const std::string log = LogText().substr(logBefore);
    if (c.failed == 0) {
      EXPECT_FALSE(fs::exists(damaged));
      EXPECT_EQ(Occurrences(log, "ReadThroughBuff"), 0) << log;
      continue;
    }
    // The file is moved whole, with the records that were already sent still in it.
    EXPECT_EQ(Lines(damaged), c.lines);
    EXPECT_EQ(Occurrences(log, "ReadThroughBuff"), 2) << log;
    EXPECT_EQ(Occurrences(log, unmarshal), 1) << log;
    EXPECT_THAT(log, HasSubstr(c.logged));
    EXPECT_THAT(log, HasSubstr("[cache][ReadThroughBuff] " + std::to_string(c.failed) + " records of " + file.string() +
                               " could not be read, moved to " + damaged.string() + "\n"));
  }
}

TEST_F(SpoolTest, LinesPastTheRecordBoundAreSkippedUnheld) {
  // A record of exactly the bound is read; one byte more and it is skipped.
  const std::string head = R"({"Metric":")", tail = R"(","Value":1})";
  const std::string atBound = head + std::string(kMaxSpoolRecordBytes - head.size() - tail.size(), 'm') + tail;
  const std::string pastBound = head + std::string(kMaxSpoolRecordBytes + 1 - head.size() - tail.size(), 'n') + tail;
  // The first entry is really two lines, because Record already ends with a line feed. The
  // unreadable lines will be four: pastBound, "x", the line of y's and the unfinished line of z's.
  const fs::path file = WriteFile(spool_, UnixNow() - 1000, {Record(Value("a")) + atBound, pastBound, "x"});
  // A 16 MiB line without a line feed between two records, and another at the end.
  {
    std::ofstream out(file, std::ios::app);
    out << std::string(16 << 20, 'y') << "\n" << Record(Value("b")) << std::string(2 << 20, 'z');
  }
  const int64_t failedBefore = define::UnmarshalFailedNum.load();

  fillPointPass(spool_.string());

  ASSERT_EQ(sends_.size(), 1u);
  ASSERT_EQ(sends_[0].metrics.size(), 3u);
  EXPECT_EQ(sends_[0].metrics[0], "a");
  EXPECT_EQ(sends_[0].metrics[1].size(), kMaxSpoolRecordBytes - head.size() - tail.size());
  EXPECT_EQ(sends_[0].metrics[2], "b");
  EXPECT_EQ(define::UnmarshalFailedNum.load() - failedBefore, 4);
  const std::string log = LogText();
  // The first unreadable line is the one that is a byte too long. Its content is logged as empty,
  // and only the reason tells what was wrong.
  EXPECT_THAT(log, HasSubstr("[receiver][ReadThroughBuff] unmarshal failed, content: , err=record longer than " +
                             std::to_string(kMaxSpoolRecordBytes) + " bytes\n"));
  EXPECT_THAT(log, HasSubstr("4 records of " + file.string() + " could not be read, moved to "));
  // On its own the file is more than damaged/ may hold.
  EXPECT_THAT(log, HasSubstr("[cache][ReadThroughBuff] removed " + (spool_ / "damaged" / file.filename()).string()));
  EXPECT_THAT(Entries(spool_ / "damaged"), IsEmpty());
  // With more than 18 MiB of bad input, a small log shows that the long lines are not copied into
  // it.
  EXPECT_LT(log.size(), 4096u);
}

TEST_F(SpoolTest, AFileOfRandomBytesCostsAFewShortLogLinesAndIsKeptAside) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string bytes(1 << 20, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  const fs::path file = spool_ / std::to_string(UnixNow() - 1000);
  std::ofstream(file, std::ios::binary) << bytes;
  // Bytes after the last line feed form a line of their own, so one is added unless the data ends
  // with a line feed.
  const int64_t lines = std::count(bytes.begin(), bytes.end(), '\n') + (bytes.back() != '\n');
  const int64_t failedBefore = define::UnmarshalFailedNum.load();

  fillPointPass(spool_.string());

  EXPECT_EQ(define::UnmarshalFailedNum.load() - failedBefore, lines);
  ASSERT_EQ(sends_.size(), 1u);
  EXPECT_THAT(sends_[0].metrics, IsEmpty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(common::file::ToString((spool_ / "damaged" / file.filename()).string()).value(), bytes);
  const std::vector<std::string> logged = testing_::Lines(LogText());
  EXPECT_EQ(logged.size(), 2u);
  for (const std::string& line : logged) {
    EXPECT_LT(line.size(), 2048u);
    // Printable ASCII runs from 0x20 to 0x7e. Where char is signed, bytes from 0x80 up are
    // negative and fail the first comparison; where it is unsigned they fail the second.
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << line;
  }
}

TEST_F(SpoolTest, TheDamagedDirectoryKeepsWithinItsBoundOldestFirst) {
  const fs::path damaged = spool_ / "damaged";
  fs::create_directories(damaged);
  for (const char* name : {"100", "200"}) {
    std::ofstream(damaged / name).put('x');
    // Growing a file this way fills it with zero bytes without writing 6 MiB of data.
    fs::resize_file(damaged / name, 6 << 20);
  }
  // 6 MiB more: with the new file damaged/ would hold 18 MiB.
  const fs::path file = WriteRecords(spool_, UnixNow() - 1000, {"a"});
  // The zero bytes form one unreadable line behind the good record. So the record is still sent,
  // and the file is sent to damaged/, where removing "100" brings the total from 18 MiB down to
  // about 12.
  fs::resize_file(file, fs::file_size(file) + (6 << 20));

  fillPointPass(spool_.string());

  ASSERT_EQ(sends_.size(), 1u);
  EXPECT_THAT(sends_[0].metrics, ElementsAre("a"));
  EXPECT_THAT(Entries(damaged), testing::UnorderedElementsAre("200", file.filename().string()));
  EXPECT_THAT(LogText(), HasSubstr("[cache][ReadThroughBuff] removed " + (damaged / "100").string() + " (" +
                                   std::to_string(6 << 20) + " bytes) to keep " + damaged.string() + " within " +
                                   std::to_string(kDamagedMaxBytes) + " bytes\n"));
}

TEST_F(SpoolTest, ForeignEntriesOfTheSpoolAreLoggedAndLeftAlone) {
  const int64_t now = UnixNow();
  std::ofstream(spool_ / "abc").put('x');
  // Read as a time, 123 is far past the retention time, so only the check for directories keeps it
  // from being deleted as an expired file.
  fs::create_directories(spool_ / "123" / "inner");  // a directory with an old numeric name
  WriteRecords(spool_, now - 1000, {"a"});

  fillPointPass(spool_.string());

  ASSERT_EQ(sends_.size(), 1u);
  EXPECT_THAT(Entries(spool_), ElementsAre("123", "abc"));
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("[cache][getFileNameArr] Invalid file Name: abc, err: parsing \"abc\": invalid syntax\n"));
  EXPECT_THAT(log, HasSubstr("[cache][getFileNameArr] Invalid file Name: 123, err: is a directory\n"));
}

TEST_F(SpoolTest, SendDataMakesThreeAttemptsAndCountsRetries) {
  struct Case {
    std::string direction;
    int failures;
    bool delivered;
  };
  for (const Case& c : {Case{"", 0, true}, Case{"", 2, true}, Case{"gray", 1, true}, Case{"gray", 3, false}}) {
    SCOPED_TRACE(c.direction + " " + std::to_string(c.failures));
    sends_.clear();
    pauses_.clear();
    // The first c.failures calls fail. With 3 failures the three attempts are used up before any
    // call could succeed, so sendData has to report false.
    deliver_ = [&](int call) { return call >= c.failures; };
    const int64_t mainBefore = define::TransferRetryNum.load();
    const int64_t grayBefore = define::TransferGrayRetryNum.load();
    MetricBatch batch = Batch({"a"});

    EXPECT_EQ(sendData(batch, c.direction), c.delivered);

    const bool gray = c.direction == "gray";
    // One attempt more than there are failures, but at most three: 0 failures give 1 attempt, 1
    // gives 2, and both 2 and 3 give 3.
    const int attempts = std::min(c.failures + 1, 3);
    ASSERT_EQ(sends_.size(), static_cast<size_t>(attempts));
    for (int i = 0; i < attempts; ++i) {
      EXPECT_EQ(sends_[i].gray, gray);
      EXPECT_EQ(sends_[i].attempt, gray ? -1 : i);
    }
    // Both counters are checked in each case, so a retry counted for the wrong direction shows up.
    // The first attempt is not a retry, hence one less than the attempts.
    EXPECT_EQ(define::TransferRetryNum.load() - mainBefore, gray ? 0 : attempts - 1);
    EXPECT_EQ(define::TransferGrayRetryNum.load() - grayBefore, gray ? attempts - 1 : 0);
    // Pauses come only between attempts. There is none after the last one, whether it was
    // delivered or not.
    ASSERT_EQ(pauses_.size(), static_cast<size_t>(attempts - 1));
    for (size_t i = 0; i < pauses_.size(); ++i) {
      EXPECT_LE(pauses_[i], std::chrono::seconds(i == 0 ? 4 : 29));
    }
  }
  EXPECT_THAT(LogText(), HasSubstr("[cache][sendData] Filled point sender to transfer failed, retry 2 (gray)\n"));
}

TEST_F(SpoolTest, AValueTheServersRefuseIsSetAsideAndHoldsBackNoFile) {
  const fs::path file = WriteRecords(spool_, UnixNow() - 1000, {"a", "refused", "b", "c"});
  std::vector<std::string> delivered;
  // Replaces the fixture's senders. One refused value makes the whole batch fail, and nothing of
  // that batch is noted as delivered, so a, b and c can only arrive in a batch without the refused
  // one.
  SetSenders({
      [&](MetricBatch& batch, int) -> Result<> {
        for (const MetricValue& value : batch) {
          if (value.metric() == "refused") return std::unexpected(Error("refused for its content", 3));
        }
        for (const MetricValue& value : batch) delivered.push_back(value.metric());
        return {};
      },
      [](MetricBatch&) -> Result<> { return {}; },
  });

  fillPointPass(spool_.string());

  // The order is left open, but each value has to arrive exactly once; a value delivered twice
  // would fail the match.
  EXPECT_THAT(delivered, testing::UnorderedElementsAre("a", "b", "c"));
  EXPECT_FALSE(fs::exists(file));
  // The refused value is kept as an ordinary record in a file named "rejected" in the spool
  // directory, so it can be read back like any other.
  EXPECT_THAT(Metrics(spool_ / "rejected"), ElementsAre("refused"));
}

TEST_F(SpoolTest, AnUndeliverableFileIsRetriedUntilNewerDataWaits) {
  const int64_t now = UnixNow();
  const fs::path older = WriteRecords(spool_, now - 2000, {"older"});
  const fs::path newest = WriteRecords(spool_, now - 1000, {"newest"});
  deliver_ = [](int) { return false; };
  // After a few rounds of retries a newer file becomes eligible.
  onPause_ = [&] {
    // The test for exactly 10 writes the file once and not at every later pause. At 500 seconds
    // old it is past its split time and newer than the file being retried, which is what ends the
    // pass.
    if (pauses_.size() == 10) WriteRecords(spool_, now - 500, {"newer"});
  };

  fillPointPass(spool_.string());

  EXPECT_GE(sends_.size(), 6u);
  // The older file is not even tried while the newest one fails, so every send of this pass
  // carries the same record.
  for (const Send& send : sends_) EXPECT_THAT(send.metrics, ElementsAre("newest"));
  EXPECT_TRUE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newest));
  for (const auto& pause : pauses_) EXPECT_LE(pause, std::chrono::seconds(32));

  // The next pass starts with the newer file.
  sends_.clear();
  deliver_ = [](int) { return true; };
  fillPointPass(spool_.string());
  // The file left behind is picked up again together with the older one, so three files make three
  // sends and nothing remains.
  ASSERT_EQ(sends_.size(), 3u);
  EXPECT_THAT(sends_[0].metrics, ElementsAre("newer"));
  EXPECT_THAT(Entries(spool_), IsEmpty());
}

TEST_F(SpoolTest, FilesGoToTheGrayServersWhenTheirPathSaysGray) {
  struct Case {
    std::string dir;
    bool gray;
  };
  // The whole path counts, not just its last part: in the third case only the parent directory has
  // "gray" in its name.
  for (const Case& c : {Case{"spool", false}, Case{"spool-gray", true}, Case{"grayspool/main", true}}) {
    SCOPED_TRACE(c.dir);
    sends_.clear();
    const fs::path dir = root_ / c.dir;
    WriteRecords(dir, UnixNow() - 1000, {"a"});
    fillPointPass(dir.string());
    ASSERT_EQ(sends_.size(), 1u);
    EXPECT_EQ(sends_[0].gray, c.gray);
  }
}

TEST_F(SpoolTest, RepeatedReadErrorsEndTheFilesPass) {
  // Reading this process's memory at offset 0 fails every time.
  EXPECT_FALSE(ReadThroughBuff("/proc/self/mem"));
  // Nothing could be read, so not even an empty batch goes out. An empty file does get its one
  // send, which keeps the two situations apart.
  EXPECT_THAT(sends_, IsEmpty());
  const std::string log = LogText();
  EXPECT_EQ(Occurrences(log, "[cache][ReadThroughBuff]  read file err: "), 10);
  EXPECT_THAT(log,
              HasSubstr("[cache][ReadThroughBuff] 10 read errors in /proc/self/mem, leaving it for a later pass\n"));
}

TEST(SpoolTaskTest, TheRefillTaskResendsInTheBackground) {
  std::string pattern = (fs::temp_directory_path() / "spool_task_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  config::GlobalConfig record;
  record.resend.splittime = kSplitTime;
  record.resend.retentiontime = kRetentionTime;
  record.resend.datadir = dir.string();
  config::SetConfig(record);
  // The task outlives the test: what it calls must not point into the test.
  static std::atomic<int> delivered{0};
  SetRefillPause([](milliseconds) {});
  SetSenders({[](MetricBatch& batch, int) -> Result<> {
                delivered += batch.size();
                return {};
              },
              [](MetricBatch&) -> Result<> { return Fail("unused"); }});
  const int64_t now = UnixNow();
  std::ofstream(dir / std::to_string(now - 1000)) << "{\"Metric\":\"a\"}\n{\"Metric\":\"b\"}\n";

  // Never deleted, as the task goes on using the clock after the test has returned.
  static auto* clock = new testing_::ManualClock;
  FillPointTimmer(dir.string(), milliseconds(10), *clock);

  // The first pass comes one interval after the start.
  ASSERT_TRUE(clock->AwaitIdle(1));
  // The file is old enough to be sent, so finding it still here shows that no pass runs before the
  // clock has moved.
  EXPECT_TRUE(fs::exists(dir / std::to_string(now - 1000)));
  clock->Advance(milliseconds(10));
  // The pass runs on another thread, so its end has to be waited for in real time: up to 500 steps
  // of 10 ms, about 5 seconds, and less as soon as the file is gone.
  for (int i = 0; i < 500 && fs::exists(dir / std::to_string(now - 1000)); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(dir / std::to_string(now - 1000)));
  EXPECT_EQ(delivered.load(), 2);
  fs::remove_all(dir);
}

int ThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    // The kernel keeps at most 15 characters of a thread's name, which is enough for "fill_point".
    // If a thread ends between the listing and this read, comm stays empty and the thread is not
    // counted.
    std::getline(std::ifstream(task.path() / "comm"), comm);
    count += comm == name;
  }
  return count;
}

TEST(SpoolTaskTest, NoSpoolDirectoryStartsNoRefillTask) {
  // The task of the test above may still be running in this process, so the check is that the
  // number does not grow, not that it is zero.
  const int before = ThreadsNamed("fill_point");
  FillPointTimmer("", milliseconds(10));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(ThreadsNamed("fill_point"), before);
}

}  // namespace
}  // namespace agent::cache
