/*
 * Checks the text made for a start time and the line that a start adds to fatal.log. The fixture
 * gives each test that uses it a fresh directory, points the process logger at its log
 * subdirectory, and flushes that logger before the directory goes. Time zone and file mask belong
 * to the whole process, so the tests that change them put the old values back.
 */
#include "main/start_marker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "talvern/log/log.h"

namespace agent::main_ {
namespace {

using namespace std::chrono;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StartMarkerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs apart; a tree left by an earlier
    // process with the same id is cleared first.
    dir_ = std::filesystem::temp_directory_path() / ("start_marker_test." + std::to_string(::getpid()) + "." +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "log");
    log::InitLogger((dir_ / "log").string(), "test_", ".log", 50, "DEBUG");
  }
  void TearDown() override {
    log::Flush();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST(StartTimeTest, GoTimeText) {
  struct Case {
    const char* zone;
    system_clock::time_point time;
    nanoseconds sinceStart;
    const char* expected;
  };
  const auto may6 = system_clock::time_point(seconds(1714972089));   // 2024-05-06 05:08:09 UTC
  const auto jan15 = system_clock::time_point(seconds(1705316400));  // 2024-01-15 11:00:00 UTC
  // POSIX zone strings carry their own rules and count west as positive, so CET-1 prints +0200 in
  // May and +0100 in January. Trailing zeros of the fraction are dropped (120ms gives .12), while
  // the m= part keeps nine digits.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", may6 + 123456789ns, 12345678ns,
       "2024-05-06 07:08:09.123456789 +0200 CEST m=+0.012345678"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", may6 + 120ms, 3723s + 1ns, "2024-05-06 07:08:09.12 +0200 CEST m=+3723.000000001"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", jan15, 0ns, "2024-01-15 12:00:00 +0100 CET m=+0.000000000"},
      {"UTC0", jan15 + 5us, 1s, "2024-01-15 11:00:00.000005 +0000 UTC m=+1.000000000"},
      {"<-0330>3:30", jan15, 42ms, "2024-01-15 07:30:00 -0330 -0330 m=+0.042000000"},
  };
  const char* saved = std::getenv("TZ");
  // setenv may invalidate the pointer from getenv, hence the copy; afterwards the pointer only
  // tells set from unset.
  const std::string savedZone = saved ? saved : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(FormatStartTime(c.time, c.sinceStart), c.expected) << c.zone;
  }
  if (saved) {
    ::setenv("TZ", savedZone.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(StartMarkerTest, AppendsOneLinePerStart) {
  // Under the usual mask 022 a file created with 0660 would end up as 0640, so the mask is cleared
  // for the permission check.
  const mode_t savedMask = ::umask(0);
  catchFatalInfo((dir_ / "log").string());
  catchFatalInfo((dir_ / "log").string());
  ::umask(savedMask);

  const auto path = dir_ / "log" / "fatal.log";
  const std::string text = ReadFile(path);
  const re2::RE2 line(R"(agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)");
  // Without a newline, npos + 1 wraps to 0 and the empty text fails the match.
  EXPECT_TRUE(re2::RE2::FullMatch(text.substr(0, text.find('\n') + 1), line)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0660));
}

TEST_F(StartMarkerTest, UnopenableFileIsReportedAndStartGoesOn) {
  const auto missing = (dir_ / "missing").string();
  testing::internal::CaptureStdout();
  catchFatalInfo(missing);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[main] open fatal path err: open " + missing + "/fatal.log: No such file or directory \n");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace agent::main_
