/*
 * Checks how NewMetricValue builds one metric record. The number is rounded to one decimal with
 * exact ties going to the even digit, and the tags are joined with commas. Endpoint, time stamp
 * and frequency stay empty or zero.
 */
#include "funcs/common.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::funcs {
namespace {

TEST(NewMetricValueTest, RoundsToOneDecimalLikePrintf) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    double out;
  };
  // Only exact binary ties follow the even rule: 0.25 gives 0.2 and 0.75 gives 0.8. 2.35 is stored
  // slightly above the tie and gives 2.4.
  const Case cases[] = {
      {12.34, 12.3},  {12.35, 12.3},  // the double lies just below the tie
      {99.95, 100.0},                 // just above the tie
      {0.25, 0.2},                    // exact tie: to the even digit
      {2.25, 2.2},    {2.35, 2.4},   {0.75, 0.8},    {-12.35, -12.3},
      {-0.25, -0.2},  {-0.04, -0.0}, {0, 0},         {123456789012.36, 123456789012.4},
      {1e300, 1e300}, {kInf, kInf},  {-kInf, -kInf},
  };
  for (const auto& c : cases) {
    double got = NewMetricValue("m", "gauge", {}, c.in).value();
    EXPECT_EQ(got, c.out) << c.in;
    // Needed because -0.0 == 0.0 holds, so the comparison above would miss a lost sign on -0.04.
    EXPECT_EQ(std::signbit(got), std::signbit(c.out)) << c.in;
  }
  // NaN is unequal to itself, so it cannot go through the table.
  EXPECT_TRUE(std::isnan(NewMetricValue("m", "gauge", {}, std::nan("")).value()));
}

TEST(NewMetricValueTest, FillsNameTypeAndJoinedTags) {
  struct Case {
    std::vector<std::string> tags;
    const char* joined;
  };
  // The comma depends on position, not content: an empty first tag still gives ",b=2".
  const Case cases[] = {
      {{}, ""},
      {{"cpu=cpu0"}, "cpu=cpu0"},
      {{"a=1", "b=2"}, "a=1,b=2"},
      {{"", "b=2"}, ",b=2"},
  };
  for (const auto& c : cases) {
    auto value = NewMetricValue("sys.host.cpu.usage", "gauge", c.tags, 1.0);
    EXPECT_EQ(value.tags(), c.joined);
    EXPECT_EQ(value.metric(), "sys.host.cpu.usage");
    EXPECT_EQ(value.metrictype(), "gauge");
    EXPECT_EQ(value.endpoint(), "");
    EXPECT_EQ(value.timestamp(), 0);
    EXPECT_EQ(value.frequency(), 0);
  }
  EXPECT_EQ(NewMetricValue("m", "gauge", {"iface=eth0", "x=y"}, 1).tags(), "iface=eth0,x=y");
}

}  // namespace
}  // namespace agent::funcs
