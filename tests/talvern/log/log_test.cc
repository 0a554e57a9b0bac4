/*
 * Tests the process-wide logger through its macros and the files it leaves behind. The usual path
 * is InitLogger on a fresh directory, some log calls, Flush, then reading the files back; the
 * flush matters because lines are queued before they are written. The logger outlives a single
 * test, so the fixture tests begin by installing their own. The two death tests run in child
 * processes, as they need a process without a logger or one that ends.
 */
#include "talvern/log/log.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "talvern/log/log_test_util.h"

namespace agent::log {
namespace {

using testing::Lines;
using testing::ReadFile;

// Every line of every file in `dir`.
std::vector<std::string> AllLines(const std::string& dir) {
  std::vector<std::string> all;
  // Directory order is unspecified, so only lines from the same file have a dependable order.
  // Checks on lines[0] and lines[1] rely on that.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    for (auto& line : Lines(ReadFile(entry.path().string()))) all.push_back(std::move(line));
  }
  return all;
}

TEST(ParseLevelTest, Words) {
  // Words count only in all capitals or all small letters; "Debug", the empty text and unknown
  // words give Info.
  const std::pair<std::string, Level> cases[] = {
      {"DEBUG", Level::Debug}, {"debug", Level::Debug}, {"INFO", Level::Info},   {"info", Level::Info},
      {"WARN", Level::Warn},   {"warn", Level::Warn},   {"ERROR", Level::Error}, {"error", Level::Error},
      {"Debug", Level::Info},  {"", Level::Info},       {"fatal", Level::Info},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLevel(text), want) << text;
}

class ProcessLogTest : public testing::TempDirTest {};

TEST_F(ProcessLogTest, DefaultsApplyAndCallsFormatTheirMessage) {
  InitLogger(dir_, "", "", 0, "");
  DEBUG("a", 1, Error("boom"));
  INFOF("x={} y={}", 2, "z");
  Flush();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  // The prefix takes 8 characters and "0.log" takes 5, so a length of 21 leaves 8 characters
  // between them.
  EXPECT_TRUE(name.starts_with("talvern_") && name.ends_with("0.log") && name.size() == 21) << name;
  auto lines = Lines(ReadFile(files[0].string()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] [DEBUG]a 1 boom")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] [INFO]x=2 y=z")) << lines[1];
}

TEST_F(ProcessLogTest, LevelFiltersCalls) {
  struct Case {
    std::string level;
    bool debug, info;  // WARN and ERROR always pass on (they count for rotation)
  };
  const Case cases[] = {{"DEBUG", true, true}, {"INFO", false, true}, {"WARN", false, false}, {"ERROR", false, false}};
  // This loop only asks whether calls would pass and writes no line, so the count further down
  // covers just the calls after it.
  for (const auto& c : cases) {
    InitLogger(dir_, "p", ".log", 1, c.level);
    EXPECT_EQ(detail::Passes(Level::Debug), c.debug) << c.level;
    EXPECT_EQ(detail::Passes(Level::Info), c.info) << c.level;
    EXPECT_TRUE(detail::Passes(Level::Warn)) << c.level;
    EXPECT_TRUE(detail::Passes(Level::Error)) << c.level;
  }

  // Changes the level of the running logger, without a new InitLogger.
  SetLogLevel("error");
  DEBUG("d");
  INFO("i");
  WARN("w");
  ERROR("e");
  SetLogLevel("nonsense");  // INFO
  DEBUG("d2");
  INFO("i2");
  Flush();
  auto lines = AllLines(dir_);
  // Of the six calls only "e" and "i2" are written. WARN gets through detail::Passes at level
  // ERROR, yet its line must not reach the file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] [ERROR]e")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] [INFO]i2")) << lines[1];
}

TEST_F(ProcessLogTest, InitLoggerReplacesTheRunningLogger) {
  const std::string one = dir_ + "/one", two = dir_ + "/two";
  InitLogger(one, "", "", 1, "INFO");
  INFO("first");
  InitLogger(two, "", "", 1, "INFO");  // closing the old logger writes its queue
  // Read without a Flush on purpose: the line must be there already because the old logger was
  // closed.
  EXPECT_EQ(AllLines(one).size(), 1u);
  INFO("second");
  Flush();
  auto lines = AllLines(two);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[INFO]second")) << lines[0];
}

// Callers that still hold a logger that InitLogger closes neither block nor
// lose their line.
TEST_F(ProcessLogTest, CallsRacingWithInitLoggerAreKept) {
  const std::string one = dir_ + "/one", two = dir_ + "/two";
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  InitLogger(one, "", "", 1, "INFO");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) INFO("line", i);
    });
  }
  // Even rounds switch to `two` and odd ones to `one`, so both directories are reopened while the
  // threads log. Round 19 leaves `one` active.
  for (int i = 0; i < 20; ++i) InitLogger(i % 2 == 0 ? two : one, "", "", 1, "INFO");
  // The joins come before the Flush so that the last lines are queued when it runs.
  for (auto& thread : threads) thread.join();
  Flush();
  // The split between the directories depends on timing, but the sum must be 4 * 5000 = 20000.
  // Reopening a directory must therefore keep the lines already in it.
  EXPECT_EQ(AllLines(one).size() + AllLines(two).size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(ProcessLogDeathTest, DefaultLoggerOnFirstUse) {
  // This style runs the test program anew for the child, so no logger from an earlier test exists
  // there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child moves to a temporary directory because the default path "log" is relative. It exits
  // with 2 when that setup fails, 1 when the output is wrong and 0 when it is right.
  EXPECT_EXIT(
      {
        std::string dir = (std::filesystem::temp_directory_path() / "log_test_XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr || ::chdir(dir.c_str()) != 0) std::exit(2);
        DEBUG("early");  // before any InitLogger: directory "log", prefix "talvern_", level DEBUG
        Flush();
        auto lines = AllLines("log");
        bool ok = lines.size() == 1 && lines[0].ends_with("] [DEBUG]early");
        for (const auto& entry : std::filesystem::directory_iterator("log")) {
          ok = ok && entry.path().filename().string().starts_with("talvern_");
        }
        std::filesystem::remove_all(dir);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessLogDeathTest, UnopenableDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // /dev/null is not a directory, so nothing can be created below it. GoogleTest matches the
  // pattern against standard error, hence the redirection; an InitLogger that returned would fail
  // the test.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
        InitLogger("/dev/null/log", "", "", 0, "");
      },
      ::testing::ExitedWithCode(255), "Init Logger fail: mkdir /dev/null/log: Not a directory\n$");
}

}  // namespace
}  // namespace agent::log
