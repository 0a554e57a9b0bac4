#include "toolkits/sys/proc_stat.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/file.h"

namespace agent::sys {
namespace {

TEST(ParseProcStatTest, ReadsFixture) {
  auto text = common::file::ToString(AGENT_FIXTURES "/proc/cpu/stat");
  ASSERT_TRUE(text) << text.error().text();
  ProcStat stat = ParseProcStat(*text);
  ASSERT_EQ(stat.Cpus.size(), 3u);
  EXPECT_EQ(stat.Cpus.at("cpu0"),
            (CpuUsage{401379, 43724, 87546, 226812, 301, 0, 349, 0, 0, 401379 + 43724 + 87546 + 226812 + 301 + 349}));
  EXPECT_EQ(stat.Cpus.at("cpu").User, 827981u);
  EXPECT_EQ(stat.Cpus.at("cpu1").Iowait, 1268u);
  EXPECT_EQ(stat.Ctxt, 4787770u);
  EXPECT_EQ(stat.Processes, 88981u);
  EXPECT_EQ(stat.ProcsRunning, 3u);
  EXPECT_EQ(stat.ProcsBlocked, 0u);
}

TEST(ParseProcStatTest, Lines) {
  struct Case {
    const char* text;
    std::map<std::string, CpuUsage> cpus;
    uint64_t ctxt = 0;
  };
  const Case cases[] = {
      // The tenth column counts in Total.
      {"cpu0 1 2 3 4 5 6 7 8 9 10\n", {{"cpu0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 55}}}},
      // A bad column is skipped: not stored, not summed; later columns keep their place.
      {"cpu0 1 x 3 -4 18446744073709551616\n", {{"cpu0", {.User = 1, .System = 3, .Total = 4}}}},
      {"cpu x\n", {{"cpu", {}}}},
      // A later line of the same name replaces the earlier one; tabs and CR are white space.
      {"cpu0 1 1\ncpu0\t2  2\r\n", {{"cpu0", {.User = 2, .Nice = 2, .Total = 4}}}},
      // Names of two characters, lines of one field and other lines are ignored.
      {"cp 1 2\ncpu\ncpu0\nintr 5 6\nctxt 7 8\n\n", {}, 7},
      {"cpux 3", {{"cpux", {.User = 3, .Total = 3}}}},
      {"ctxt abc\n", {}, 0},
      {"", {}},
  };
  for (const auto& c : cases) {
    ProcStat stat = ParseProcStat(c.text);
    std::map<std::string, CpuUsage> got(stat.Cpus.begin(), stat.Cpus.end());
    EXPECT_EQ(got, c.cpus) << c.text;
    EXPECT_EQ(stat.Ctxt, c.ctxt) << c.text;
  }
}

TEST(CurrentProcStatTest, ReadsFileOrFails) {
  EXPECT_FALSE(CurrentProcStat({.proc = "/nonexistent"}));
  auto stat = CurrentProcStat();  // this machine
  ASSERT_TRUE(stat) << stat.error().text();
  EXPECT_TRUE(stat->Cpus.contains("cpu"));
  EXPECT_TRUE(stat->Cpus.contains("cpu0"));
  EXPECT_GT(stat->Processes, 0u);
}

}  // namespace
}  // namespace agent::sys
