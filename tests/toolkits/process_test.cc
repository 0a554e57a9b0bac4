/*
 * Checks the readers of per-process files under /proc: stat, cmdline, fd, task and status, with
 * the boot time and host-wide counts beside them. The parsers are fed literal texts, and the
 * readers run on a fixture tree chosen through At. The last test reads this very process, where
 * the expected values come from system calls. Errors are compared by a part of their text, apart
 * from the check that tells an ended process from other failures.
 */
#include "toolkits/sys/process.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_text.h"

namespace agent::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_::ErrorText;

const std::string kRoot = AGENT_FIXTURES "/host/proc";

// The host whose /proc is `proc`.
sys::HostRoots At(const std::string& proc) { return {.proc = proc}; }

// A stat line of a current kernel: 52 fields.
constexpr std::string_view kStatLine =
    "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 1532 0 3 0 250 75 12 8 20 0 9 0 987654 123456789 "
    "2048 18446744073709551615 1 1 0 0 0 0 0 4096 17 0 0 0 17 3 0 0 33 40 0 0 0 0 0 0 0 0 0 0\n";

TEST(ProcessStatTest, ParsesFieldsAfterTheLastParenthesis) {
  // The name in this line holds spaces and parentheses of its own, so neither splitting at spaces
  // nor stopping at the first ")" would find the fields after it.
  auto stat = ParseProcessStat(kStatLine);
  ASSERT_TRUE(stat) << ErrorText(stat);
  EXPECT_EQ(*stat, (ProcessStat{.Pid = 4242,
                                .Comm = "my (odd) name",
                                .State = 'S',
                                .Ppid = 1,
                                .Utime = 250,
                                .Stime = 75,
                                .ChildrenUtime = 12,
                                .ChildrenStime = 8,
                                .NumThreads = 9,
                                .StartTime = 987654,
                                .Vsize = 123456789,
                                .Rss = 2048,
                                .BlkioTicks = 33,
                                .GuestTime = 40}));

  const CpuTimes times = ProcessCpuTimes(*stat);
  const double ticks = static_cast<double>(ClockTicks());
  // CPU times are ticks divided by the clock rate: 250 + 75 = 325 ticks, or 3.25 seconds at 100
  // ticks per second. The children's 12 and 8 ticks are left out.
  EXPECT_DOUBLE_EQ(times.Total(), 325 / ticks);  // user and system only
  EXPECT_DOUBLE_EQ(times.Iowait, 33 / ticks);
  // Rss counts pages, so it is multiplied by the page size: 2048 pages of 4096 bytes are 8 MiB.
  EXPECT_EQ(RssBytes(*stat), 2048 * PageSize());
}

TEST(ProcessStatTest, OldKernelsWithoutLaterFieldsAndBrokenLines) {
  // Cut after rsslim: the fields the agent needs are all there.
  auto old = ParseProcessStat("7 (init) S 0 0 0 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 99 1000 42 4294967295");
  ASSERT_TRUE(old) << ErrorText(old);
  EXPECT_EQ(old->Rss, 42u);
  // A field the line does not reach reads 0 and is not an error.
  EXPECT_EQ(old->BlkioTicks, 0u);

  struct Case {
    std::string text;
    std::string error;
  };
  // Field numbers in the messages count from 1 at the pid, with the name as field 2. Field 14 is
  // thus the user time and field 24 the resident pages, the last one these lines hold.
  const Case cases[] = {
      {"", "no process name"},
      {"12 comm S 1", "no process name"},
      {"12 (x) S 1 2 3", "fields after the name"},
      {"x (y) S 1 0 0 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 99 1000 42", "pid"},
      {"12 (y) SS 1 0 0 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 99 1000 42", "not one letter"},
      {"12 (y) S 1 0 0 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 99 1000 -42", "field 24"},
      {"12 (y) S 1 0 0 0 -1 0 0 0 0 0 5x 6 0 0 20 0 1 0 99 1000 42", "field 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ErrorText(ParseProcessStat(c.text)), HasSubstr(c.error));
  }
}

TEST(CmdlineTest, SplitsAtNulAndDropsTheFinalOne) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
  };
  // Texts with a NUL inside are given with their length, since a string built from the bare
  // literal would end at the first NUL. Just one final NUL is dropped, and an empty argument in
  // the middle is kept: the four bytes of the last case give "a", "" and "b".
  const Case cases[] = {
      {std::string("/usr/bin/python3\0-m\0http.server\0", 32), {"/usr/bin/python3", "-m", "http.server"}},
      {"", {}},                                              // kernel thread, zombie
      {std::string("\0", 1), {}},                            // only the terminator
      {"nginx: worker process", {"nginx: worker process"}},  // rewritten into one text, no NUL
      {std::string("a\0\0b", 4), {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCmdline(c.text), c.args);
  }
}

TEST(ProcessReaderTest, ReadsTheFixtureTree) {
  auto pids = Pids(At(kRoot));
  ASSERT_TRUE(pids) << ErrorText(pids);
  // The order is numeric, which the binary search in the last test relies on.
  EXPECT_THAT(*pids, ElementsAre(1, 2, 3, 4, 100, 101, 102, 200, 201, 300, 301, 400));

  auto args = Cmdline(200, At(kRoot));
  ASSERT_TRUE(args) << ErrorText(args);
  EXPECT_THAT(*args, ElementsAre("java", "-jar", "/opt/app.jar"));

  // Files, sockets and pipes count; an entry that is no link does not.
  EXPECT_EQ(OpenDescriptorCount(100, At(kRoot)).value_or(-1), 4);
  // A failed count is an error that names the directory, not a count of 0.
  EXPECT_THAT(ErrorText(OpenDescriptorCount(102, At(kRoot))), HasSubstr("/102/fd"));

  auto boot = BootTime(At(kRoot));
  ASSERT_TRUE(boot) << ErrorText(boot);
  EXPECT_EQ(*boot, 1700000000);
  auto stat = ReadProcessStat(100, At(kRoot));
  ASSERT_TRUE(stat) << ErrorText(stat);
  // The start time is in ticks since boot and the boot time in seconds. With 100 ticks per second,
  // 100000 ticks are 1000000 ms, so the process started at 1700001000000.
  EXPECT_EQ(StartTimeMillis(*stat, *boot), 1700000000000 + 100000 * 1000 / ClockTicks());

  // With the directory of process 100 as root, the stat file found is that of a process, which has
  // no btime line.
  EXPECT_THAT(ErrorText(BootTime(At(kRoot + "/100"))), HasSubstr("btime"));
  EXPECT_FALSE(Pids(At(kRoot + "/missing")));
}

TEST(ProcessReaderTest, ThreadsOfAProcessAndOfTheHost) {
  // The id is the one passed in, as this text has no Pid line. Values are kept whole, including
  // the space in the name and the word after the state letter.
  auto info = ParseThreadStatus(7, "Name:\thttp conn\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1");
  EXPECT_EQ(info.id, 7);
  EXPECT_EQ(info.name, "http conn");
  EXPECT_EQ(info.state, "S (sleeping)");  // the last line needs no line feed

  const sys::HostRoots host = At(kRoot);
  auto tids = Tids(100, host);
  ASSERT_TRUE(tids) << ErrorText(tids);
  EXPECT_THAT(*tids, ElementsAre(100, 105));
  auto threads = ListThreadStatus(100, host);
  ASSERT_TRUE(threads) << ErrorText(threads);
  ASSERT_EQ(threads->size(), 2u);
  // Threads come in the order of Tids, so the second one is 105.
  EXPECT_EQ((*threads)[1].id, 105);
  EXPECT_EQ((*threads)[1].name, "nginx worker");
  EXPECT_EQ((*threads)[1].state, "R (running)");
  EXPECT_FALSE(ListThreadStatus(999, host));

  // One task entry per process, two for 100: thirteen threads.
  EXPECT_EQ(HostThreadCount(host).value_or(-1), 13);
  EXPECT_EQ(PidMax(host).value_or(-1), 4194304);
}

TEST(ProcessReaderTest, LongCommandLineIsReadWhole) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "long_cmdline";
  // Accepts a directory that an earlier run left behind; opening the file below then truncates its
  // old content.
  std::filesystem::create_directories(root / "9");
  const std::string longArg(100000, 'x');
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the reads. The NULs are written as characters because a string literal would stop short
  // of them.
  std::ofstream(root / "9" / "cmdline") << "/usr/bin/java" << '\0' << longArg << '\0' << "-jar" << '\0';
  for (int i = 0; i < 2; ++i) {  // the second read reuses (or replaces) the buffer
    auto args = Cmdline(9, At(root.string()));
    ASSERT_TRUE(args) << ErrorText(args);
    EXPECT_THAT(*args, ElementsAre("/usr/bin/java", longArg, "-jar"));
  }
  std::filesystem::remove_all(root);
}

TEST(ProcessReaderTest, TellsAnEndedProcessFromOtherErrors) {
  // 400 is listed but its files are gone, as for a process that ended.
  auto cmdline = Cmdline(400, At(kRoot));
  ASSERT_FALSE(cmdline);
  EXPECT_TRUE(IsProcessGone(cmdline.error()));
  EXPECT_TRUE(IsProcessGone(ReadProcessStat(400, At(kRoot)).error()));
  // A read from a file under /proc that was opened before its process ended fails with ESRCH, so
  // this counts as gone just like a missing file.
  EXPECT_TRUE(IsProcessGone(ErrnoError("read /proc/9/stat", ESRCH)));

  // Here the process may well still exist; only the read was refused or went to the wrong kind of
  // file.
  EXPECT_FALSE(IsProcessGone(ErrnoError("read /proc/9/cmdline", EACCES)));
  EXPECT_FALSE(IsProcessGone(ErrnoError("read /proc/9/cmdline", EISDIR)));
}

TEST(ProcessReaderTest, ReadsThisProcess) {
  const int32_t self = ::getpid();
  auto pids = Pids();
  ASSERT_TRUE(pids) << ErrorText(pids);
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), self));

  auto stat = ReadProcessStat(self);
  ASSERT_TRUE(stat) << ErrorText(stat);
  EXPECT_EQ(stat->Pid, self);
  // The process is running at the moment it reads its own state.
  EXPECT_EQ(stat->State, 'R');
  EXPECT_EQ(stat->Ppid, ::getppid());
  EXPECT_GT(stat->Rss, 0u);
  auto args = Cmdline(self);
  ASSERT_TRUE(args) << ErrorText(args);
  // The first argument is the path the test was started by, so the test binary has to carry this
  // name.
  EXPECT_THAT(args->front(), HasSubstr("process_reader_test"));
  // Standard input, output and error make at least three; the -1 turns a failed count into a
  // failed check.
  EXPECT_GE(OpenDescriptorCount(self).value_or(-1), 3);
}

}  // namespace
}  // namespace agent::sys
