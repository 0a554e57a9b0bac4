/*
 * Checks the diskstats reader on fixture text and on the running machine. ParseDiskStats takes the
 * text and a time stamp, but it also depends on the kernel release last given to
 * SetReleaseVersion, which decides how many fields a line must have. That release carries over
 * from call to call, so each test sets its own before parsing. ListDiskStats is tested last, first
 * on an absent file and then on the real one.
 */
#include "toolkits/sys/diskstats.h"

#include <sys/utsname.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file.h"
#include "support/error_text.h"
#include "support/log_capture.h"
#include "toolkits/sys/kernel_release.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

const std::string kFixtures = AGENT_FIXTURES "/proc/diskstats/";
const sys::HostRoots kHost = sys::HostRoots::Under(AGENT_FIXTURES "/host");
const sys::HostRoots kRealHost;

// A fixed moment in the middle of a second, plus `ms`.
std::chrono::system_clock::time_point At(int64_t ms) {
  return std::chrono::system_clock::time_point(milliseconds(1'700'000'000'300 + ms));
}

std::string Fixture(const std::string& name) {
  // A fixture that cannot be read fails the test here but still yields an empty text, so the
  // caller runs on instead of stopping.
  auto text = common::file::ToString(kFixtures + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// The diskstats text of the fixture host.
std::string HostDiskStats() { return common::file::ToString(kHost.Proc("diskstats")).value(); }

std::vector<std::string> Devices(const std::vector<sys::DiskStats>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(s.Device);
  return out;
}

TEST(ParseDiskStatsTest, TakesLinesThatFitTheRunningKernel) {
  struct Case {
    std::string release;
    std::vector<std::string> devices;
  };
  // The fixture has 20-field lines, one of 14 (sdb), one of 18 (dm-0), one of
  // two fields, and loop0 and loop1 that were never read (loop1 was written).
  const Case cases[] = {
      {"5.10.0-136.el8.aarch64", {"sda", "sda1", "sr0"}},
      {"6.1.0", {"sda", "sda1", "sr0"}},
      {"4.18.0-348.el8.x86_64", {"dm-0"}},
      {"3.10.0", {"sdb"}},
      {"", {}},  // uname failed: nothing fits
  };
  // One text serves all cases, so only the release can change which devices come out. Releases
  // 5.10 and 6.1 take the 20-field lines, 4.18 the 18-field line and 3.10 the 14-field line.
  const std::string text = HostDiskStats();
  for (const auto& c : cases) {
    sys::SetReleaseVersion(c.release);
    auto samples = sys::ParseDiskStats(text, At(0));
    ASSERT_TRUE(samples) << samples.error().text();
    EXPECT_EQ(Devices(*samples), c.devices) << c.release;
  }
}

TEST(ParseDiskStatsTest, FillsEveryColumnAndLogsALineThatDoesNotFit) {
  // The capture has to be in place before the parse whose message is checked below.
  testing_::LogCapture log;
  sys::SetReleaseVersion("5.10.0");
  auto samples = sys::ParseDiskStats(HostDiskStats(), At(0));
  ASSERT_TRUE(samples) << samples.error().text();
  // Stops here if there are fewer than two samples, because the first two are indexed below.
  ASSERT_GE(samples->size(), 2u);

  const sys::DiskStats want{
      .Major = 0,
      .Minor = 0,
      .Device = "sda",
      .ReadRequests = 184637,
      .ReadMerged = 52371,
      .ReadSectors = 10638450,
      .MsecRead = 93876,
      .WriteRequests = 402117,
      .WriteMerged = 318840,
      .WriteSectors = 23409818,
      .MsecWrite = 788315,
      .IosInProgress = 0,
      .MsecTotal = 356724,
      .MsecWeightedTotal = 903112,
      .TS = At(0),
  };
  EXPECT_EQ((*samples)[0], want);
  EXPECT_EQ((*samples)[1].Minor, 1);
  // The release "5.10.0" appears as "5.10" in the message, and size 18 is the field count of the
  // dm-0 line.
  EXPECT_THAT(log.Text(),
              HasSubstr("[util][KernelVersion][Compare] compare kernel version got false, version: 5.10, size: 18"));
}

TEST(ParseDiskStatsTest, ColumnThatIsNotANumberFailsTheWholeRead) {
  // Under 3.10 a line needs 14 fields. The literal lines below have three leading columns and
  // eleven counters, so they pass the length check and their bad column is reached. The value
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold.
  sys::SetReleaseVersion("3.10.0");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {Fixture("diskstats-bad-column"), ""},  // the bad line is too short for 3.10: skipped
      {"8 0 sda 1 2 3 4 5 6 7 8 9 10 11x\n", "parsing \"11x\": invalid syntax"},
      {"8 0 sda 1 2 3 4 5 6 7 8 -9 10 11\n", "parsing \"-9\": invalid syntax"},
      {"8 0 sda 1 2 3 4 5 6 7 8 18446744073709551616 10 11\n", "parsing \"18446744073709551616\": value out of range"},
      {"8 x sda 1 2 3 4 5 6 7 8 9 10 11\n", "parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto samples = sys::ParseDiskStats(c.text, At(0));
    if (c.error.empty()) {
      EXPECT_TRUE(samples) << c.text;
    } else {
      EXPECT_EQ(testing_::ErrorText(samples), c.error) << c.text;
    }
  }
  // The same fixture under 5.10: its bad line now has a fitting length, so the column is parsed
  // and the whole read fails.
  sys::SetReleaseVersion("5.10.0");
  EXPECT_EQ(testing_::ErrorText(sys::ParseDiskStats(Fixture("diskstats-bad-column"), At(0))),
            "parsing \"2514x\": invalid syntax");
}

TEST(ListDiskStatsTest, MissingFileAndTheRealFile) {
  const sys::HostRoots absent{.proc = kFixtures + "absent"};
  EXPECT_EQ(testing_::ErrorText(sys::ListDiskStats(absent)), kFixtures + "absent/diskstats not exists");

  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  // Replaces the made-up release of an earlier test, since lines of the real file fit only the
  // real kernel.
  sys::SetReleaseVersion(uts.release);
  if (!common::file::IsExist(kRealHost.Proc("diskstats"))) GTEST_SKIP() << "no /proc/diskstats here";
  // Taken before the read, so that no sample's TS may lie earlier.
  auto before = std::chrono::system_clock::now();
  const auto taken = std::chrono::steady_clock::now();
  auto samples = sys::ListDiskStats({}, taken);
  ASSERT_TRUE(samples) << samples.error().text();
  // A machine without any disk that was read gives no samples and passes; front() is reached only
  // inside the loop.
  for (const auto& s : *samples) {
    EXPECT_FALSE(s.Device.empty());
    EXPECT_GT(s.ReadRequests, 0u) << s.Device;
    EXPECT_EQ(s.TS, samples->front().TS);
    EXPECT_GE(s.TS, before);
    EXPECT_EQ(s.Taken, taken);
  }
}

}  // namespace
}  // namespace agent
