/*
 * Checks the rotating file logger from the outside: tests write lines through Output, wait with
 * Close or Flush, then compare the files left on disk. The first three tests cover the pure
 * helpers that build a line, build a file name and read the index back out of a name. The logger
 * tests share a fixture whose directory and fake clock decide where lines go and which header they
 * carry, so expected files can be spelled out byte for byte. Close or Flush has to come before a
 * file is read, because Output only queues the line.
 */
#include "talvern/log/rotate_logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "talvern/log/log_test_util.h"

namespace agent::log {
namespace {

using testing::At;
using testing::FakeClock;
using testing::Lines;
using testing::ReadFile;

// The microseconds are printed as a plain number without padding, so 5 gives ".5" and 120 gives
// ".120".
TEST(FormatLineTest, HeaderAndLineFeed) {
  struct Case {
    Level level;
    int micros;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {Level::Info, 123456, "abc", "[2024-05-06 07:08:09.123456] [INFO]abc\n"},
      {Level::Warn, 5, "abc\n", "[2024-05-06 07:08:09.5] [WARN]abc\n"},  // no second line feed
      {Level::Error, 120, "", "[2024-05-06 07:08:09.120] [ERROR]"},      // header alone
      {Level::Debug, 0, "[cron][collect] x", "[2024-05-06 07:08:09.0] [DEBUG][cron][collect] x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(At(2024, 5, 6, 7, 8, 9, c.micros), c.level, c.message), c.want) << c.message;
  }
  // The cached header follows the second.
  EXPECT_EQ(FormatLine(At(2024, 12, 31, 23, 59, 59, 999999), Level::Info, "x"),
            "[2024-12-31 23:59:59.999999] [INFO]x\n");
  EXPECT_EQ(FormatLine(At(2025, 1, 1, 0, 0, 0, 1), Level::Info, "x"), "[2025-01-01 00:00:00.1] [INFO]x\n");
}

TEST(LogNameTest, LocalDateAndIndex) {
  // The index follows the eight date digits with no separator: 20240506 and index 0 give
  // 202405060, 20241231 and index 12 give 2024123112.
  EXPECT_EQ(LogName("log", "talvern_", ".log", 0, At(2024, 5, 6, 23, 59, 59)), "log/talvern_202405060.log");
  EXPECT_EQ(LogName("/var/log/agent", "a", ".txt", 12, At(2024, 12, 31, 0, 0, 0)), "/var/log/agent/a2024123112.txt");
  EXPECT_EQ(TodayLogPrefix("log", "talvern_", At(2024, 5, 6, 7, 8, 9)), "log/talvern_20240506");
}

TEST(ParseIdxTest, Cases) {
  struct Case {
    std::string file, dir, prefix, suffix;
    // Compared only in rows without an error text; the -1 in the failing rows is a filler.
    int64_t want;
    std::string error;  // not empty: the call fails with this text
  };
  const std::string kBadFormat = "parse idx failed: invalid format";
  const Case cases[] = {
      {"log/talvern_202405063.log", "log", "talvern_", ".log", 3, ""},
      {"log/talvern_2024050612.log", "log", "talvern_", ".log", 12, ""},
      {"/talvern_202405067.log", "", "talvern_", ".log", 7, ""},  // files in the root directory
      {"log/talvern_20240506-2.log", "log", "talvern_", ".log", -2, ""},
      {"log/talvern_202405061.log.gz", "log", "talvern_", ".log", 1, ""},  // the pattern is not anchored
      {"log/talvern_202405061xlog", "log", "talvern_", ".log", 1, ""},     // "." is pattern text
      {"/tmp/talvern_202405063.log", "/var/log/agent", "talvern_", ".log", -1, "invalid log filename"},
      {"log/talvern_20240506x.log", "log", "talvern_", ".log", -1, kBadFormat},
      {"log/talvern_20240506.log", "log", "talvern_", ".log", -1, kBadFormat},            // empty index
      {"log/talvern_202405062147483648.log", "log", "talvern_", ".log", -1, kBadFormat},  // beyond 32 bits
      {"log/agent_202405063.log", "log", "talvern_", ".log", -1, kBadFormat},
      {"log/a(202405063.log", "log", "a(", ".log", -1, kBadFormat},  // a prefix that is no valid pattern
      {"log", "log", "talvern_", ".log", -1, kBadFormat},
  };
  // Two failures are told apart: a file outside the directory is an invalid log filename, while
  // one that passes the directory check but does not match the pattern is an invalid format.
  for (const auto& c : cases) {
    auto idx = ParseIdx(c.file, c.dir, c.prefix, c.suffix);
    if (c.error.empty()) {
      ASSERT_TRUE(idx.has_value()) << c.file << ": " << idx.error().text();
      EXPECT_EQ(*idx, c.want) << c.file;
    } else {
      ASSERT_FALSE(idx.has_value()) << c.file;
      EXPECT_EQ(idx.error().text(), c.error) << c.file;
    }
  }
}

class RotateLoggerTest : public testing::TempDirTest {
 protected:
  std::shared_ptr<RotateLogger> Open(int64_t size, Level level = Level::Debug) {
    RotateOptions options;
    options.dir = dir_ + "/";  // one trailing "/" is dropped
    options.prefix = "talvern_";
    options.suffix = ".log";
    options.size = size;
    options.level = level;
    options.clock = clock_.AsClock();
    auto logger = NewRotateLogger(std::move(options));
    // EXPECT is used since ASSERT cannot return from a function with a result. A failed open is
    // reported here and then yields a null pointer.
    EXPECT_TRUE(logger.has_value()) << logger.error().text();
    return logger.value_or(nullptr);
  }

  // Uses the clock's present time, so after clock_.Set to another day it names that day's file,
  // not the one written earlier.
  std::string Name(int64_t idx) const { return LogName(dir_, "talvern_", ".log", idx, clock_.now->load()); }

  void WriteFile(const std::string& name, const std::string& text, int64_t mtimeSeconds, long mtimeNanos = 0) {
    // The unnamed stream is closed at the end of this statement. It has to be closed before the
    // times are set, or the late write would replace them with the real time.
    std::ofstream(dir_ + "/" + name) << text;
    struct timespec times[2] = {{mtimeSeconds, mtimeNanos}, {mtimeSeconds, mtimeNanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0), 0);
  }

  // Stands still until a test calls Set, which is why lines written at different moments expect
  // the same "07:08:09.0" header.
  FakeClock clock_{At(2024, 5, 6, 7, 8, 9)};
};

TEST_F(RotateLoggerTest, WritesFormattedLinesToTodaysFile) {
  // The test does not create a/b, so opening the logger has to do it.
  std::string nested = dir_ + "/a/b";
  RotateOptions options;
  options.dir = nested;
  options.size = 1 << 20;
  options.clock = clock_.AsClock();
  auto logger = NewRotateLogger(options);
  ASSERT_TRUE(logger.has_value()) << logger.error().text();
  (*logger)->Output(Level::Info, "abc");
  (*logger)->Output(Level::Warn, "def\n");
  (*logger)->Output(Level::Error, "");
  (*logger)->Close();
  // Prefix and suffix were left at their defaults, which are empty, so the file name is just
  // 202405060. The last line has no line feed because its message is empty.
  EXPECT_EQ(ReadFile(LogName(nested, "", "", 0, clock_.now->load())),
            "[2024-05-06 07:08:09.0] [INFO]abc\n"
            "[2024-05-06 07:08:09.0] [WARN]def\n"
            "[2024-05-06 07:08:09.0] [ERROR]");
}

TEST_F(RotateLoggerTest, LinesBelowTheLevelCountButAreNotWritten) {
  auto logger = Open(1 << 20, Level::Error);
  // This line must stay dropped although the level is lowered before Close, so the level that
  // counts is the one in force at the Output call.
  logger->Output(Level::Warn, "w");
  logger->Output(Level::Error, "e");
  logger->SetLevel(Level::Warn);
  logger->Output(Level::Warn, "w2");
  logger->Close();
  EXPECT_EQ(logger->Count(), 3u);
  EXPECT_EQ(ReadFile(Name(0)), "[2024-05-06 07:08:09.0] [ERROR]e\n[2024-05-06 07:08:09.0] [WARN]w2\n");
}

// Every line has the same length, so the size at each 100th line is known.
TEST_F(RotateLoggerTest, SizeSwitchesOnlyAtMultiplesOfHundred) {
  // The five-digit number and the fixed clock keep each line at 41 bytes, so 150 * kLine is 6150
  // bytes.
  const int64_t kLine = static_cast<int64_t>(FormatLine(clock_.now->load(), Level::Info, "line 00000").size());
  struct Case {
    int64_t size;
    int lines;
    std::vector<size_t> linesPerFile;
  };
  const Case cases[] = {
      {kLine, 250, {99, 100, 51}},     // full at once: switch at 100 and 200
      {150 * kLine, 300, {199, 101}},  // reaches the size after line 150: switch at 200
      {1000 * kLine, 300, {300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove_all(dir_);
    auto logger = Open(c.size);
    for (int i = 1; i <= c.lines; ++i) logger->Output(Level::Info, fmt::format("line {:05}", i));
    logger->Close();

    // Runs on across the files, so a line lost, repeated or swapped at a switch fails the
    // comparison.
    int next = 1;
    for (size_t idx = 0; idx < c.linesPerFile.size(); ++idx) {
      auto lines = Lines(ReadFile(Name(static_cast<int64_t>(idx))));
      ASSERT_EQ(lines.size(), c.linesPerFile[idx]) << "index " << idx;
      for (const auto& line : lines) EXPECT_TRUE(line.ends_with(fmt::format("line {:05}", next++))) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(Name(static_cast<int64_t>(c.linesPerFile.size()))));
  }
}

TEST_F(RotateLoggerTest, RestartAppendsToNewestFileOfToday) {
  constexpr int64_t kSize = 100;
  constexpr int64_t kT = 1700000000;
  struct Existing {
    std::string name;
    size_t bytes;
    // Only the order of these times matters; they need not agree with the date in the name.
    int64_t mtime;
    long nanos = 0;
  };
  struct Case {
    std::string what;
    std::vector<Existing> files;
    // A tie is broken by comparing names as text, where "10" sorts before "2", so index 2 wins. A
    // file of 101 bytes is over the limit of 100 and moves to the next index. An unparsable index
    // counts as 0, so a full file of that kind leads to 1.
    int64_t wantIdx;
  };
  const Case cases[] = {
      {"nothing of today", {{"talvern_202405055.log", 10, kT + 50}}, 0},
      {"newest by time", {{"talvern_202405060.log", 10, kT}, {"talvern_202405061.log", 10, kT + 10}}, 1},
      {"time beats name", {{"talvern_202405060.log", 10, kT + 10}, {"talvern_202405061.log", 10, kT}}, 0},
      {"larger than the size", {{"talvern_202405061.log", 101, kT}}, 2},
      {"exactly the size", {{"talvern_202405061.log", 100, kT}}, 1},
      {"tie: later name", {{"talvern_2024050610.log", 10, kT}, {"talvern_202405062.log", 10, kT}}, 2},
      {"whole seconds", {{"talvern_202405062.log", 10, kT, 900000000}, {"talvern_202405063.log", 10, kT, 1000}}, 3},
      {"unparsable index", {{"talvern_20240506x.log", 10, kT}}, 0},
      {"unparsable and full", {{"talvern_20240506x.log", 101, kT}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::map<std::string, std::string> before;
    for (const auto& f : c.files) {
      before[dir_ + "/" + f.name] = std::string(f.bytes, 'o');
      WriteFile(f.name, before[dir_ + "/" + f.name], f.mtime, f.nanos);
    }
    auto logger = Open(kSize);
    logger->Output(Level::Info, "new");
    logger->Close();
    // For a file that did not exist before, the map lookup gives an empty text, so the same check
    // covers both appending and creating.
    EXPECT_EQ(ReadFile(Name(c.wantIdx)), before[Name(c.wantIdx)] + "[2024-05-06 07:08:09.0] [INFO]new\n");
  }
}

TEST_F(RotateLoggerTest, MissingFileIsRecreatedUnderTheSameName) {
  const std::string moved = dir_ + "/moved";
  for (bool rename : {false, true}) {
    SCOPED_TRACE(rename ? "moved away" : "deleted");
    std::filesystem::remove_all(dir_);
    auto logger = Open(1 << 20);
    logger->Output(Level::Info, "a");
    // Puts "a" into the first file before that file goes away. Without it, "a" could still be
    // queued and end up in the recreated file beside "b".
    logger->Flush();
    if (rename) {
      ASSERT_EQ(std::rename(Name(0).c_str(), moved.c_str()), 0);
    } else {
      ASSERT_EQ(std::remove(Name(0).c_str()), 0);
    }
    logger->Output(Level::Info, "b");
    logger->Close();
    EXPECT_EQ(ReadFile(Name(0)), "[2024-05-06 07:08:09.0] [INFO]b\n");
    if (rename) {
      EXPECT_EQ(ReadFile(moved), "[2024-05-06 07:08:09.0] [INFO]a\n");
    }
  }
}

TEST_F(RotateLoggerTest, NewDateKeepsTheIndex) {
  clock_.Set(At(2024, 5, 6, 23, 59, 59, 999000));
  // Makes the logger start at index 1. Starting at 0, a kept index and one reset at midnight would
  // look the same.
  WriteFile("talvern_202405061.log", "", 1700000000);
  auto logger = Open(1 << 20);
  logger->Output(Level::Info, "before");
  // There is no Flush before the clock moves, so "before" gets the old date only if its time is
  // taken in the Output call and not when it is written.
  clock_.Set(At(2024, 5, 7, 0, 0, 0, 1000));
  logger->Output(Level::Info, "after");
  logger->Close();
  EXPECT_EQ(ReadFile(dir_ + "/talvern_202405061.log"), "[2024-05-06 23:59:59.999000] [INFO]before\n");
  EXPECT_EQ(ReadFile(dir_ + "/talvern_202405071.log"), "[2024-05-07 00:00:00.1000] [INFO]after\n");
}

TEST_F(RotateLoggerTest, CloseWritesWhatIsQueuedAndRefusesLaterLines) {
  // The size is large enough that no rotation happens and Name(0) holds all the lines.
  auto logger = Open(1 << 30);
  constexpr int kLines = 3 * RotateLogger::kQueueLines;  // callers wait for room on the way
  for (int i = 0; i < kLines; ++i) logger->Output(Level::Info, "x");
  logger->Close();
  EXPECT_FALSE(logger->Output(Level::Info, "late"));
  logger->Close();
  logger->Flush();  // returns at once on a closed logger
  // The refused line is not counted.
  EXPECT_EQ(logger->Count(), static_cast<uint64_t>(kLines));
  EXPECT_EQ(Lines(ReadFile(Name(0))).size(), static_cast<size_t>(kLines));
}

// Lines of several threads keep each thread's order across rotations, and none is lost.
TEST_F(RotateLoggerTest, ConcurrentCallersAcrossRotations) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  // 12000 lines of at least 34 bytes make over 400000 bytes against a limit of 16384, so several
  // rotations are certain.
  auto logger = Open(16 * 1024);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) logger->Output(Level::Info, fmt::format("{} {}", t, i));
    });
  }
  // Callers must finish before Close, which makes later Output calls fail.
  for (auto& thread : threads) thread.join();
  logger->Close();

  // The number expected next from each thread. Files are read in index order, so a gap, a
  // duplicate or a reordering shows up as a mismatch.
  std::vector<int> next(kThreads, 0);
  int64_t idx = 0;
  for (; std::filesystem::exists(Name(idx)); ++idx) {
    for (const auto& line : Lines(ReadFile(Name(idx)))) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "[2024-05-06 07:08:09.0] [INFO]%d %d", &t, &i), 2) << line;
      ASSERT_EQ(i, next[t]++) << "thread " << t;
    }
  }
  // Guards the test itself: with fewer than three files it would say little about rotation.
  EXPECT_GT(idx, 2);
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

}  // namespace
}  // namespace agent::log
