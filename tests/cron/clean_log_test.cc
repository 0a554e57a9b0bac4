/*
 * Runs cleanLog on a throwaway directory and checks which names survive. A file goes when its
 * number lies too far below the highest one while there are more files than logtotalsize / logsize
 * allows, or when it was modified longer ago than the retention. Tests call Configure, create
 * files with Touch, run cleanLog and compare Remaining() with a sorted list. File ages and the
 * cleanup share the same now_, so the time a test takes does not change the outcome.
 */
#include "cron/clean_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "talvern/log/log.h"

namespace agent::cron {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

class CleanLogTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own directory, even when several
    // processes run at once.
    dir_ = fs::temp_directory_path() / ("clean_log_test." + std::to_string(::getpid()) + "." +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    // The cleanup's own log lines go elsewhere, so they never count as log files.
    log::InitLogger((dir_ / "own").string(), "own_", ".log", 50, "DEBUG");
  }
  void TearDown() override {
    // Pending log lines are written out before their directory disappears.
    log::Flush();
    fs::remove_all(dir_);
  }

  // With the default hour of retention and files touched at age 0, the age rule stays idle, so the
  // size tests see only the number rule.
  void Configure(int64_t logsize, int64_t logtotalsize, int64_t logretention = 3600, std::string prefix = "agent") {
    config::GlobalConfig record;
    record.log.logdir = (dir_ / "logs").string();
    record.log.logprefix = std::move(prefix);
    record.log.logsize = logsize;
    record.log.logtotalsize = logtotalsize;
    record.log.logretention = logretention;
    config::SetConfig(record);
  }

  // A file in the log directory last modified `age` before now_.
  void Touch(const std::string& name, seconds age = 0s) {
    const auto path = dir_ / "logs" / name;
    // The stream must be closed before the times are set, since a later write would move the
    // modification time back to the present. It is a temporary, so it closes on this line.
    std::ofstream(path) << "x\n";
    const auto modified = duration_cast<nanoseconds>((now_ - age).time_since_epoch()).count();
    // Splits nanoseconds into whole seconds and the rest, for example 1500000000 into 1 and
    // 500000000. The first entry is the access time, the second the modification time.
    const timespec times[2] = {{modified / 1000000000, modified % 1000000000},
                               {modified / 1000000000, modified % 1000000000}};
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::vector<std::string> Remaining() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "logs")) names.push_back(entry.path().filename());
    // Directory order is unspecified. Sorting is by text, so number 10 comes before number 2, and
    // expected lists must be sorted the same way.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string OwnLog() const {
    log::Flush();
    std::stringstream text;
    for (const auto& entry : fs::directory_iterator(dir_ / "own")) text << std::ifstream(entry.path()).rdbuf();
    return text.str();
  }

  fs::path dir_;
  system_clock::time_point now_ = system_clock::now();
};

// Builds prefix, eight-digit day, number and extension: 3 becomes agent202405063.log. The result
// is sorted to compare directly with Remaining().
std::vector<std::string> Names(std::initializer_list<int> numbers, const std::string& day = "20240506") {
  std::vector<std::string> names;
  for (int n : numbers) names.push_back("agent" + day + std::to_string(n) + ".log");
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CleanLogTest, KeepsTheNumbersWithinTheBudgetOfTheHighest) {
  // Budget 500 / 50 = 10: with 14 the highest number, 0 to 3 go, on every day.
  Configure(50, 500);
  for (const auto& name : Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})) Touch(name);
  Touch("agent202405053.log");
  Touch("agent1.log");           // too short to carry a number: not counted, not removed
  Touch("other2024050614.log");  // not a log file of this prefix
  // Its name reads as number 0, which is below the limit of 4, yet it stays because it is a
  // directory.
  fs::create_directory(dir_ / "logs" / "agent202405050");

  cleanLog(now_);

  auto expected = Names({4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  for (std::string kept : {"agent1.log", "agent202405050", "other2024050614.log"}) expected.push_back(kept);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Remaining(), expected);
  const auto removed = (dir_ / "logs" / "agent202405053.log").string();
  EXPECT_THAT(OwnLog(), testing::HasSubstr("[INFO][cron][CleanLog] remove log " + removed + " success\n"));
}

TEST_F(CleanLogTest, BudgetFromTheSizes) {
  struct Case {
    int64_t logsize;
    int64_t logtotalsize;
    std::vector<std::string> files;
    std::vector<std::string> remaining;
  };
  // In the second row the highest number is 5 and the budget 2, so numbers below 3 go; 149 / 50
  // also rounds down to 2. In the last row the budget is 1, so numbers below 4 go, both 1 and the
  // x that counts as 0.
  const Case cases[] = {
      // Within the budget nothing goes, however far apart the numbers are.
      {50, 500, Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 90}), Names({0, 1, 2, 3, 4, 5, 6, 7, 8, 90})},
      // A size that is not positive counts as 50 MiB: budget 100 / 50 = 2.
      {0, 100, Names({0, 1, 2, 3, 4, 5}), Names({3, 4, 5})},
      {-1, 149, Names({0, 1, 2, 3, 4, 5}), Names({3, 4, 5})},
      // Budget 0: everything but the highest number goes (both files with number 2 stay).
      {50,
       0,
       {"agent202405061.log", "agent202405062.log", "agent202405062.log.1"},
       {"agent202405062.log", "agent202405062.log.1"}},
      // A number that is not a number counts as 0.
      {50, 50, {"agent20240506x.log", "agent202405061.log", "agent202405065.log"}, {"agent202405065.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.files));
    // Files kept by one case would otherwise count towards the budget of the next.
    fs::remove_all(dir_ / "logs");
    fs::create_directory(dir_ / "logs");
    Configure(c.logsize, c.logtotalsize);
    for (const auto& name : c.files) Touch(name);
    cleanLog(now_);
    EXPECT_EQ(Remaining(), c.remaining);
  }
}

TEST_F(CleanLogTest, RemovesByAgeWithAtLeastAnHourOfRetention) {
  struct Case {
    int64_t retention;
    int64_t retentionAfter;
    std::vector<std::string> remaining;
  };
  // A retention of 60 is raised to 3600, so the file aged 3601 seconds goes and the one aged 3500
  // stays. With 7200 all three stay.
  const Case cases[] = {
      {60, 3600, {"agent202405061.log", "agent202405062.log"}},
      {7200, 7200, {"agent202405060.log", "agent202405061.log", "agent202405062.log"}},
      {1800, 3600, {"agent202405061.log", "agent202405062.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retention);
    // Budget 5000 / 50 = 100 is far above three files, so only age can remove one.
    Configure(50, 5000, c.retention);
    Touch("agent202405060.log", 3601s);
    Touch("agent202405061.log", 3500s);
    Touch("agent202405062.log");
    cleanLog(now_);
    EXPECT_EQ(Remaining(), c.remaining);
    // The raised minimum is also stored in the shared configuration.
    EXPECT_EQ(config::Config()->log.logretention, c.retentionAfter);
  }
}

TEST_F(CleanLogTest, EmptyPrefixRemovesNothing) {
  // Budget 0 and a file 100 hours old would both call for removal under a matching prefix. The
  // retention staying at 60 shows that the cleanup ends before it raises the minimum.
  Configure(50, 0, 60, "");
  Touch("agent202405060.log", 100h);
  Touch("agent202405061.log");
  cleanLog(now_);
  EXPECT_EQ(Remaining(), Names({0, 1}));
  EXPECT_EQ(config::Config()->log.logretention, 60);
}

TEST_F(CleanLogTest, UnreadableDirectoryIsLogged) {
  Configure(50, 0);
  // Removed after Configure, so the configured path is valid text but cannot be opened.
  fs::remove_all(dir_ / "logs");
  cleanLog(now_);
  EXPECT_THAT(OwnLog(), testing::HasSubstr("[ERROR][cron][CleanLog] read log dir failed: open " +
                                           (dir_ / "logs").string() + ": No such file or directory\n"));
}

}  // namespace
}  // namespace agent::cron
