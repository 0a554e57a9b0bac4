// Helpers shared by the logger tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "support/lines.h"
#include "talvern/log/rotate_logger.h"

namespace agent::log::testing {

// A fresh directory under the system temporary directory, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "log_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
};

// A local date and time.
inline TimePoint At(int year, int month, int day, int hour, int minute, int second, int micros = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

// A clock that stands still until the test moves it.
struct FakeClock {
  explicit FakeClock(TimePoint start) : now(std::make_shared<std::atomic<TimePoint>>(start)) {}
  void Set(TimePoint t) { now->store(t); }
  Clock AsClock() const {
    return [now = now] { return now->load(); };
  }
  std::shared_ptr<std::atomic<TimePoint>> now;
};

inline std::string ReadFile(const std::string& path) {
  auto text = common::file::ToString(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

using testing_::Lines;

}  // namespace agent::log::testing
