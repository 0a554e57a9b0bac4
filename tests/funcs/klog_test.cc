/*
 * Checks the way of a kernel message from the system log to a metric. A line is parsed, its
 * message is matched against the configured rules, a hit is counted in a process-wide alarm, and
 * the collector turns the counts into values and empties them. The follower thread does this for a
 * growing or rotated file and saves the last kernel line in a record file, from which the number
 * of lines to skip is worked out when a file is opened. Rules and alarm are shared by all tests in
 * a process, so tests set the rules they need and clear old hits.
 */
#include "funcs/klog.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.h"
#include "support/lines.h"
#include "support/log_capture.h"
#include "watched/klog.h"

namespace agent::funcs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Replaces the process-wide rules by {Name, ShortName} pairs.
void SetRules(const std::vector<std::pair<std::string, std::string>>& rules) {
  // The name is the expression that messages are searched for and the key of the alarm, while the
  // short name appears only in the type tag of the reported value.
  quorvex3::KernelLogConfResponse response;
  for (const auto& [name, shortName] : rules) {
    auto* rule = response.add_klogconfs();
    rule->set_name(name);
    rule->set_shortname(shortName);
  }
  watched::KlogConfPointer.UpdateKlogConfCache(response);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search moves on by one character, so overlapping occurrences would count separately.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Checks the metric name and type shared by all values, and keeps the order, which the callers
// compare.
std::vector<std::pair<std::string, double>> TagsAndValues(const std::vector<MetricValue>& values) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& value : values) {
    EXPECT_EQ(value.metric(), "sys.host.kernel.log");
    EXPECT_EQ(value.metrictype(), "gauge");
    out.emplace_back(value.tags(), value.value());
  }
  return out;
}

// Polls every 20 ms and returns as soon as the condition holds, so the 20 s limit costs time only
// on failure. The condition runs many times and once more after the deadline; one that has side
// effects must allow for that.
bool WaitFor(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class KlogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into the string itself, so the string has to be writable and
    // becomes the directory path.
    std::string pattern = (std::filesystem::temp_directory_path() / "klog_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    messages_ = dir_ + "/messages";
    record_ = klogRecordPath(dir_);
    // Drops hits that an earlier test in the same process may have left.
    kernelLogAlarm.Take();
  }
  void TearDown() override {
    // Assigning an empty jthread requests a stop and joins. This must come before the directory is
    // deleted and before the members are destroyed, since the thread reads the paths through
    // `this`, and log_ would otherwise go before follower_.
    follower_ = {};  // stops and joins
    std::filesystem::remove_all(dir_);
  }

  static void Write(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    // The temporary stream is closed at the end of the statement, so the text is in the file when
    // this returns. The default mode empties the file, and std::ios::app adds to it.
    std::ofstream(path, std::ios::binary | std::ios::out | mode) << text;
  }
  // Puts a whole file under `path` in one step, as a rotation would.
  void Replace(const std::string& path, const std::string& text) {
    // The temporary file is in the same directory, so the rename is atomic and the follower cannot
    // open a half-written file and count too few lines.
    Write(dir_ + "/tmp", text);
    std::filesystem::rename(dir_ + "/tmp", path);
  }
  // The placeholder keeps a record that does not exist apart from an empty one.
  std::string Record() const { return common::file::ToString(record_).value_or("<missing>"); }

  void StartFollower() {
    follower_ = std::jthread([this](std::stop_token stop) { collectKernelLog(messages_, record_, stop); });
  }
  // Waits until the follower has processed up to the kernel line `text`.
  void WaitForRecord(const std::string& text) {
    // Pass the last kernel line of the input, because the record is overwritten line by line and
    // an earlier one may be gone between two polls. Tests read the alarm right after this, which
    // relies on a hit being counted before its line is recorded.
    EXPECT_TRUE(WaitFor([&] { return Record() == text; })) << Record();
  }

  static std::string KernelLine(const std::string& message) { return "Jan 17 10:00:00 host kernel: " + message; }

  std::string dir_, messages_, record_;
  std::jthread follower_;
  testing_::LogCapture log_;
};

// Runs before any test sets rules (each test runs in a process of its own under CTest).
TEST(KlogTest, WithoutRulesNothingMatchesAndTheCollectorIsEmpty) {
  // An assertion that ends the test, because the remaining checks mean nothing once another test
  // in the process has set rules.
  ASSERT_THAT(*watched::KlogConfPointer.Items(), IsEmpty());
  testing_::LogCapture log;
  EXPECT_EQ(errorKeywordMatch("Out of memory"), std::nullopt);
  EXPECT_THAT(log.Text(), HasSubstr("[ERROR][sys][errorKeywordMatch]klog conf pointer.items = nil!"));
  kernelLogAlarm.Add("Out of memory");
  // Without rules the hit has no tag to be reported under. The result still holds a value, an
  // empty list, rather than being absent.
  EXPECT_THAT(KernelLog().value(), IsEmpty());
}

TEST(KlogTest, AnalysisFindsTheMessageOfKernelLinesOnly) {
  // Exactly one space separates fields, apart from the padding of a one-digit day, so a second
  // space after "kernel:" belongs to the message. A stamp is removed with its whole field:
  // "x[12.5]y z" leaves "z". With a space inside, as in "[ 12.5] spaced", the stamp is split over
  // two fields and stays. The date must exist, which rules out Feb 30, and the clock needs seconds
  // and an hour below 24.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"Jan  7 10:00:00 host kernel: [1234.567890] Out of memory: Killed process 42",
       "Out of memory: Killed process 42"},
      {"Jan 17 10:00:00 host kernel: [1234.567890] Out of memory: Killed process 42",
       "Out of memory: Killed process 42"},
      {"Jan 17 10:00:00 host kernel: Out of memory: Killed process 42", "Out of memory: Killed process 42"},
      {"Jan 17 10:00:00 host sshd[123]: Out of memory", std::nullopt},
      {"Jan 17 10:00:00 host kernelx: Out of memory", std::nullopt},
      {"Jan 17 10:00:00 host kernel plain words", "plain words"},  // no ":" after the facility
      {"Jan 17 10:00:00 host kernel: [12.5]", ""},                 // nothing after the stamp
      {"Jan 17 10:00:00 host kernel: x[12.5]y z", "z"},            // the stamp anywhere in the field
      {"Jan 17 10:00:00 host kernel: [ 12.5] spaced", "[ 12.5] spaced"},
      {"Jan 17 10:00:00 host kernel:  two", " two"},
      {"Jan  7 10:00:00 host kernel:", std::nullopt},  // padded day, no message field
      {"Jan 17 10:00:00 host kernel", std::nullopt},   // five fields
      {"Jan 07 9:05:07 host kernel: early", "early"},
      {"jan 17 10:00:00 host kernel: lower-case month", "lower-case month"},
      {"Foo 17 10:00:00 host kernel: x", std::nullopt},
      {"Feb 30 10:00:00 host kernel: x", std::nullopt},
      {"Jan 117 10:00:00 host kernel: x", std::nullopt},
      {"Jan 17 24:00:00 host kernel: x", std::nullopt},
      {"Jan 17 10:00 host kernel: x", std::nullopt},
      {"Jan 17 10:00:0x host kernel: x", std::nullopt},
      {"Jan   7 10:00:00 host kernel: x", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals keeps an empty message apart from a line that is not a kernel line.
  for (const auto& [line, message] : cases) EXPECT_EQ(analysisKlogString(line), message) << line;
}

TEST(KlogTest, FixtureLogGivesTheKernelMessages) {
  const auto text = common::file::ToString(AGENT_FIXTURES "/klog/messages");
  ASSERT_TRUE(text);
  std::vector<std::string> messages;
  for (const auto& line : testing_::Lines(*text)) {
    // Lines of other facilities are left out, but a kernel line with an empty message is kept,
    // hence the empty string at the end of the expected list.
    if (auto message = analysisKlogString(line)) messages.emplace_back(*message);
  }
  EXPECT_THAT(messages,
              ElementsAre("Out of memory: Killed process 42 (java) total-vm:8123456kB, anon-rss:4012345kB",
                          "oom_reaper: reaped process 42 (java), now anon-rss:0kB, file-rss:0kB",
                          "EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2: comm ls: reading directory "
                          "lblock 0",
                          "[  512.000001] NMI watchdog: BUG: soft lockup - CPU#3 stuck for 22s! [kworker/3:1:99]",
                          "Buffer I/O error on dev sdb, logical block 0, async page read", ""));
}

TEST(KlogTest, FirstMatchingRuleWinsAndABadExpressionIsSkippedAndLoggedOncePerList) {
  testing_::LogCapture log;
  SetRules({{"Out of memory", "oom"}, {"(unclosed", "bad"}, {"Killed process", "kill"}});
  // Both the first and the third rule match this message. The order of the list decides, and the
  // result is the expression of the rule, not its short name or the matched text.
  EXPECT_EQ(errorKeywordMatch("Out of memory: Killed process 42"), "Out of memory");
  EXPECT_EQ(errorKeywordMatch("Killed process 43"), "Killed process");
  EXPECT_EQ(errorKeywordMatch("all quiet"), std::nullopt);
  // Sending an equal list again must not log the bad expression a second time, or each refresh of
  // the configuration would repeat it.
  SetRules({{"Out of memory", "oom"}, {"(unclosed", "bad"}, {"Killed process", "kill"}});  // the same rules
  EXPECT_EQ(errorKeywordMatch("Killed process 44"), "Killed process");
  const std::string skipped = "[ERROR][sys][errorKeywordMatch] skip klog rule (unclosed: invalid expression: ";
  EXPECT_EQ(Count(log.Text(), skipped), 1u);

  // This list differs from the one before, so its bad expression is reported again and the count
  // goes from 1 to 2. The match also shows that names are real expressions, searched anywhere in
  // the message.
  SetRules({{"(unclosed", "bad"}, {"Kill\\w+ process \\d+", "kill"}});
  EXPECT_EQ(errorKeywordMatch("Out of memory: Killed process 42"), "Kill\\w+ process \\d+");
  EXPECT_EQ(Count(log.Text(), skipped), 2u);
}

TEST(KlogTest, CollectorReportsOneValuePerHitThenAZero) {
  // Two rules share one expression, so each hit on it is reported under both short names.
  SetRules({{"Out of memory", "oom"}, {"Out of memory", "oom-too"}, {"disk", "disk"}});
  kernelLogAlarm.Take();
  kernelLogAlarm.Add("Out of memory");
  // Stands for an expression whose rule was removed after the hit: no rule carries it, so nothing
  // is reported.
  kernelLogAlarm.Add("left the list");
  kernelLogAlarm.Add("Out of memory");
  using V = std::pair<std::string, double>;
  // Two hits give two values of 1 per rule, not one value of 2, and a rule without hits gives a
  // single 0. That makes 2 + 2 + 1 = 5 values in rule order.
  EXPECT_THAT(TagsAndValues(KernelLog().value()), ElementsAre(V{"type=oom", 1}, V{"type=oom", 1}, V{"type=oom-too", 1},
                                                              V{"type=oom-too", 1}, V{"type=disk", 0}));
  // The first collection used up the counts, so each rule is back to one 0.
  EXPECT_THAT(TagsAndValues(KernelLog().value()),
              ElementsAre(V{"type=oom", 0}, V{"type=oom-too", 0}, V{"type=disk", 0}));
}

TEST(KlogTest, RecordPathIsInTheLogDirectory) {
  EXPECT_EQ(klogRecordPath("/var/log/agent"), "/var/log/agent/kernel.record");
  // The file name is simply appended, so an empty directory leads to the root.
  EXPECT_EQ(klogRecordPath(""), "/kernel.record");
}

TEST_F(KlogFilesTest, SkipOffsetFollowsTheRecord) {
  auto numbered = [](int count) {
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
  };
  auto repeated = numbered(600);
  repeated[99] = "line 500";
  auto withEmpty = numbered(20);
  withEmpty[2] = "";
  auto withLong = numbered(20);
  // One byte more than 64 KiB, which is too long for the line scanner.
  withLong[1] = std::string(65537, 'x');
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> lines;  // nullopt: no messages file
    std::optional<std::string> record;              // nullopt: no record file
    int64_t offset;
  } cases[] = {
      {"record found", numbered(600), "line 500", 500},
      {"first occurrence counts", repeated, "line 500", 100},
      {"line feeds around the record", numbered(600), "\nline 500\n", 500},
      {"record not found", numbered(20), "absent", 20},
      {"one line and record not found", numbered(1), "absent", 0},
      {"no record", numbered(20), std::nullopt, 20},
      {"empty record finds an empty line", withEmpty, "", 3},
      {"no messages", std::nullopt, "line 1", 0},
      {"overlong line ends the scans", withLong, "line 3", 0},  // one line read before it
  };
  for (const auto& c : cases) {
    // Both files are removed first, because a case with nullopt depends on the file being absent
    // and not left over from the case before.
    std::filesystem::remove(messages_);
    std::filesystem::remove(record_);
    if (c.lines) {
      std::string text;
      for (const auto& line : *c.lines) text += line + "\n";
      Write(messages_, text);
    }
    if (c.record) Write(record_, *c.record);
    EXPECT_EQ(kernelLogSkipOffset(messages_, record_), c.offset) << c.name;
  }
  const std::string text = log_.Text();
  // Comes from the case with the repeated line, which is why the offset is 100 and not 500.
  EXPECT_THAT(text, HasSubstr("[INFO][sys][CollectKernelLog] Tail file, firstopen or reopen, found [line 500] in "
                              "messages offset: 100\n"));
  EXPECT_THAT(text, HasSubstr("[INFO][sys][CollectKernelLog] Tail file, firstopen or reopen, not found [absent] in "
                              "messages offset: 0\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][readOrWriteData] Read record file failed or empty file,error: open " +
                              record_ + ": No such file or directory\n"));
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][CollectKernelLog] Read kernel.record failed,error: open " + record_ +
                              ": No such file or directory\n"));
  EXPECT_THAT(text, HasSubstr("[INFO][sys][CollectKernelLog] Tail file, firstopen or reopen, not found kernel.record "
                              "file offset: 20\n"));
  // An empty record opens without an error, so the message ends in <nil>, unlike the missing file
  // above.
  EXPECT_THAT(text, HasSubstr("[ERROR][sys][readOrWriteData] Read record file failed or empty file,error: <nil>\n"));
  // Only the last case has an overlong line, so its single call logs the error twice.
  EXPECT_EQ(Count(text, "[ERROR][sys][klog][filescaneof] scanner err: token too long"), 2u);
}

TEST_F(KlogFilesTest, OtherFacilitiesAreNeitherMatchedNorRecorded) {
  SetRules({{"Out of memory", "oom"}});
  // The text contains the keyword, but the facility is sshd, so the line must not even create the
  // record.
  processKernelLogLine("Jan 17 10:00:00 host sshd[123]: Out of memory", record_);
  EXPECT_EQ(Record(), "<missing>");
  processKernelLogLine(KernelLine("no keyword here"), record_);
  // A kernel line is recorded whether or not a rule matches, so a restart does not go through
  // quiet lines again.
  EXPECT_EQ(Record(), KernelLine("no keyword here"));
  EXPECT_TRUE(kernelLogAlarm.Take().empty());
  processKernelLogLine(KernelLine("[5.5] Out of memory"), record_);
  // The record holds the full line with its stamp, because it is later compared with lines of the
  // log file; the stamp is removed for matching only.
  EXPECT_EQ(Record(), KernelLine("[5.5] Out of memory"));
  EXPECT_EQ(kernelLogAlarm.Take()["Out of memory"], 1);
  EXPECT_THAT(log_.Text(), HasSubstr("[DEBUG][sys][CollectKernelLog] match success update alarm," +
                                     KernelLine("[5.5] Out of memory") + "\n"));
}

// A restart resumes after the recorded line; after a rotation the lines the
// new file already holds are skipped, unless it holds exactly one.
TEST_F(KlogFilesTest, FollowerResumesAfterTheRecordAndSkipsWhatARotatedFileHolds) {
  SetRules({{"disk error", "disk"}});
  std::string text;
  for (int i = 1; i <= 8; ++i) text += KernelLine("disk error " + std::to_string(i)) + "\n";
  text += "Jan 17 10:00:00 host sshd[1]: disk error in a user program\n";
  Write(messages_, text);
  Write(record_, KernelLine("disk error 5"));

  StartFollower();
  WaitForRecord(KernelLine("disk error 8"));
  EXPECT_EQ(kernelLogAlarm.Take()["disk error"], 3);

  std::filesystem::rename(messages_, messages_ + ".1");
  std::string rotated;
  for (int i = 1; i <= 20; ++i) rotated += KernelLine("disk error r" + std::to_string(i)) + "\n";
  Replace(messages_, rotated);
  // The new line may be added only after the follower has counted the 20 present ones. Added
  // earlier, it could be counted with them and skipped.
  EXPECT_TRUE(WaitFor([&] { return log_.Text().contains("in messages offset: 20\n"); }));
  Write(messages_, KernelLine("disk error after rotation") + "\n", std::ios::app);
  WaitForRecord(KernelLine("disk error after rotation"));
  // Just the appended line counts; the 20 lines of the rotated file also contain the keyword and
  // would have made it 21.
  EXPECT_EQ(kernelLogAlarm.Take()["disk error"], 1);

  // The recorded line is not in this file either, but with a single line the offset is 0, so the
  // line is processed without anything being appended.
  Replace(messages_, KernelLine("disk error alone") + "\n");
  WaitForRecord(KernelLine("disk error alone"));
  EXPECT_EQ(kernelLogAlarm.Take()["disk error"], 1);
  // One opening at the start and one for each of the two replacements.
  EXPECT_EQ(Count(log_.Text(), "[INFO][sys][CollectKernelLog] Tail file, firstopen or reopen\n"), 3u);
}

// Without a usable record every line present at the opening is skipped, and
// a record that cannot be written does not stop the matching.
TEST_F(KlogFilesTest, UnusableRecordSkipsPresentLinesAndKeepsMatching) {
  SetRules({{"disk error", "disk"}});
  // The parent directory does not exist, so opening the record fails for reading as well as for
  // writing.
  record_ = dir_ + "/missing/kernel.record";
  Write(messages_, KernelLine("disk error 1") + "\n" + KernelLine("disk error 2") + "\n");
  StartFollower();
  EXPECT_TRUE(WaitFor([&] { return log_.Text().contains("not found kernel.record file offset: 2\n"); }));
  Write(messages_, KernelLine("disk error 3") + "\n", std::ios::app);
  int64_t hits = 0;
  // The record cannot show progress here, so the alarm is polled instead. Take empties it, and the
  // hits are therefore added up over the polls.
  EXPECT_TRUE(WaitFor([&] { return (hits += kernelLogAlarm.Take()["disk error"]) >= 1; }));
  // Gives a hit that is wrongly counted twice, or a late one from the skipped lines, time to
  // arrive before the total is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hits + kernelLogAlarm.Take()["disk error"], 1);
  EXPECT_THAT(log_.Text(), HasSubstr("[ERROR][sys][CollectKernelLog] Save log time failed,error: open " + record_ +
                                     ": No such file or directory\n"));
}

}  // namespace
}  // namespace agent::funcs
