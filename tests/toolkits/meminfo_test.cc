/*
 * Checks the parsers of /proc/meminfo and /proc/loadavg. Memory figures come from fixture files
 * placed in a temporary host tree, and load averages from literal texts. The two differ on bad
 * input: a meminfo line that does not parse is ignored and its figure stays 0, while a bad load
 * field fails the whole parse.
 */
#include "toolkits/sys/meminfo.h"

#include <string>

#include <gtest/gtest.h>

#include "support/host_tree.h"
#include "toolkits/sys/loadavg.h"

namespace agent {
namespace {

const std::string kDir = AGENT_FIXTURES "/proc/meminfo/";

TEST(MemInfoTest, ParsesWantedLinesOnly) {
  struct Case {
    std::string file;
    sys::Mem want;
  };
  // SwapUsed is derived, not read: 2097148 - 1572860 = 524288. In the truncated file SwapFree is
  // ignored and counts as 0, so SwapUsed equals SwapTotal.
  const Case cases[] = {
      {"meminfo",
       {.Buffers = 318220,
        .Cached = 4551704,
        .MemTotal = 8152876,
        .MemFree = 721344,
        .MemAvailable = 5734012,
        .SwapTotal = 2097148,
        .SwapUsed = 524288,
        .SwapFree = 1572860}},
      {"meminfo-no-available", {.Buffers = 201340, .Cached = 1830200, .MemTotal = 4045408, .MemFree = 912300}},
      // MemTotal without unit, a malformed MemFree and a SwapFree cut short are ignored.
      {"meminfo-truncated",
       {.Buffers = 318220, .Cached = 4551704, .MemAvailable = 5734012, .SwapTotal = 2097148, .SwapUsed = 2097148}},
      // Binary noise, signs, overflow and extra fields: only the tab-separated Buffers line counts.
      {"meminfo-garbage", {.Buffers = 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The temporary tree lives until the end of this statement, so the file has to be read within
    // it.
    auto got = sys::MemInfo(testing_::HostTree().With("proc/meminfo", kDir + c.file));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Buffers, c.want.Buffers);
    EXPECT_EQ(got->Cached, c.want.Cached);
    EXPECT_EQ(got->MemTotal, c.want.MemTotal);
    EXPECT_EQ(got->MemFree, c.want.MemFree);
    EXPECT_EQ(got->MemAvailable, c.want.MemAvailable);
    EXPECT_EQ(got->SwapTotal, c.want.SwapTotal);
    EXPECT_EQ(got->SwapUsed, c.want.SwapUsed);
    EXPECT_EQ(got->SwapFree, c.want.SwapFree);
  }

  // An empty text gives zeros, whereas a file that is missing, as in the last check of this test,
  // is an error.
  EXPECT_EQ(sys::ParseMemInfo("").MemTotal, 0u);
  // More free than total swap is garbage: no use rather than a wrapped figure.
  EXPECT_EQ(sys::ParseMemInfo("SwapTotal: 10 kB\nSwapFree: 20 kB\n").SwapUsed, 0u);
  EXPECT_FALSE(sys::MemInfo(testing_::HostTree().With("proc/meminfo", kDir + "missing")));
}

TEST(LoadAvgTest, ParsesFirstThreeFields) {
  auto load = sys::ParseLoadAvg("0.52 0.58 0.59 2/1187 3519876\n");
  ASSERT_TRUE(load) << load.error().text();
  EXPECT_DOUBLE_EQ(load->Avg1min, 0.52);
  EXPECT_DOUBLE_EQ(load->Avg5min, 0.58);
  EXPECT_DOUBLE_EQ(load->Avg15min, 0.59);

  load = sys::ParseLoadAvg("  12.00\t3.5   101.25");  // exactly three fields, odd spacing
  ASSERT_TRUE(load) << load.error().text();
  EXPECT_DOUBLE_EQ(load->Avg15min, 101.25);

  struct Bad {
    std::string text;
    std::string error;
  };
  // Fields are converted as they are met, so a bad first field is reported even when the text also
  // has too few: the binary text below has only two fields, yet its error is about syntax. 1e999
  // is beyond the range of a double.
  const Bad bad[] = {
      {"", "loadavg: too few fields"},
      {"0.52 0.58\n", "loadavg: too few fields"},
      {"0.52 0.5x 0.59 2/1187 1", "loadavg: parsing \"0.5x\": invalid syntax"},
      {"\x01\xff garbage", "loadavg: parsing \"\x01\xff\": invalid syntax"},
      {"1e999 1 1", "loadavg: parsing \"1e999\": value out of range"},
  };
  for (const auto& b : bad) {
    auto got = sys::ParseLoadAvg(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().text(), b.error);
  }
}

}  // namespace
}  // namespace agent
