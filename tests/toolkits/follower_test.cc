#include "toolkits/sys/follower.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Line = FileFollower::Line;

class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "follower_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/messages";
  }
  void TearDown() override {
    if (follower_) follower_->Stop();
    if (reader_.joinable()) reader_.join();
    std::filesystem::remove_all(dir_);
  }

  // Starts the follower on `path` and a thread that collects its lines.
  void Follow(const std::string& path, std::chrono::milliseconds recheck = 1s) {
    auto started = FileFollower::Start(path, recheck);
    ASSERT_TRUE(started) << started.error().text();
    follower_ = std::move(*started);
    reader_ = std::thread([this] {
      while (auto line = follower_->Next()) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(*line));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }

  // The lines delivered once at least `count` have come (fewer after 20 seconds).
  std::vector<Line> WaitForLines(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return lines_.size() >= count; });
    return lines_;
  }

  static void Append(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  static std::vector<std::string> Texts(const std::vector<Line>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines) texts.push_back(line.text);
    return texts;
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<FileFollower> follower_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  bool ended_ = false;
};

// A writer appends numbered lines (opening the file by name for each line, as
// a logger that reopens after rotation would) while the file is moved away,
// deleted, truncated and replaced by a file that already holds lines.
//
// Deleting or replacing a file loses what it holds unless the follower has
// it open, so those steps wait until the follower has read the first line of
// the current file (it may still be behind on the rest).
TEST_F(FollowerTest, NoLineIsLostOrRepeatedThroughMoveDeleteTruncateAndReplace) {
  Append(path_, "before 1\nbefore 2\n");
  Follow(path_);
  std::vector<std::string> written = {"before 1", "before 2"};
  int next = 0;
  auto appendLines = [&](int count) {
    const size_t first = written.size();
    for (int i = 0; i < count; ++i) {
      written.push_back("line " + std::to_string(next++));
      Append(path_, written.back() + "\n");
    }
    return first + 1;  // lines to wait for until the first of these is read
  };

  appendLines(300);
  std::filesystem::rename(path_, path_ + ".1");  // rotated; the next line creates the file again
  WaitForLines(appendLines(300));
  std::filesystem::remove(path_);
  appendLines(300);
  // Truncation destroys what was not read yet: truncate once everything is
  // read. The first line after it is shorter than the old file, so the
  // follower cannot mistake it for more of the old content.
  WaitForLines(written.size());
  std::filesystem::resize_file(path_, 0);
  appendLines(1);
  WaitForLines(written.size());
  appendLines(300);
  // Replaced by a file that holds lines already (logrotate's "create"); the
  // follower has had the file open since the truncation.
  std::string replacement;
  for (int i = 0; i < 5; ++i) {
    written.push_back("replacement " + std::to_string(i));
    replacement += written.back() + "\n";
  }
  Append(dir_ + "/next", replacement);
  std::filesystem::rename(dir_ + "/next", path_);
  appendLines(300);
  written.push_back("last");
  Append(path_, "last\n");

  const auto lines = WaitForLines(written.size());
  EXPECT_THAT(Texts(lines), ElementsAreArray(written));
  // Numbers count from 1 in each of the five openings.
  int openings = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].number == 1) {
      ++openings;
    } else {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(lines[i].number, lines[i - 1].number + 1) << lines[i].text;
    }
  }
  EXPECT_EQ(openings, 5);
  EXPECT_EQ(lines[2].number, 3) << "the lines present at the start come first";
}

TEST_F(FollowerTest, LinesOfAnyLengthArriveWholeAndALastUnendedLineComesWithTheRotation) {
  Follow(path_);
  const std::string longLine(3 << 20, 'x');
  Append(path_, longLine.substr(0, 1000));  // a line written in parts
  Append(path_, longLine.substr(1000) + "\n");
  Append(path_, "windows\r\n\nunended");
  auto lines = WaitForLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text.size(), longLine.size());
  EXPECT_EQ(lines[0].text, longLine);
  EXPECT_EQ(lines[1].text, "windows");
  EXPECT_EQ(lines[2].text, "");

  std::filesystem::rename(path_, path_ + ".1");
  Append(path_, "new\n");
  lines = WaitForLines(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].text, "unended");
  EXPECT_EQ(lines[3].number, 4);
  EXPECT_EQ(lines[4].text, "new");
  EXPECT_EQ(lines[4].number, 1);
}

// The follower waits for a directory that does not exist yet, follows the
// file once both are made, waits again when the directory is removed, and a
// stop ends the wait at once.
TEST_F(FollowerTest, WaitsForAMissingDirectoryAndStopsWhileItIsGone) {
  const std::string subdir = dir_ + "/later";
  Follow(subdir + "/messages", 50ms);
  std::filesystem::create_directory(subdir);
  Append(subdir + "/messages", "first\n");
  EXPECT_THAT(Texts(WaitForLines(1)), ElementsAre("first"));

  std::filesystem::remove_all(subdir);
  std::filesystem::create_directory(subdir);
  Append(subdir + "/messages", "again\n");
  const auto lines = WaitForLines(2);
  EXPECT_THAT(Texts(lines), ElementsAre("first", "again"));
  EXPECT_EQ(lines[1].number, 1);

  std::filesystem::remove_all(subdir);
  std::this_thread::sleep_for(100ms);  // the follower is waiting again
  follower_->Stop();
  std::unique_lock lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return ended_; }));
}

TEST_F(FollowerTest, StopEndsAWaitThatNoChangeWouldEnd) {
  Follow(dir_ + "/never/messages", 1h);
  std::this_thread::sleep_for(50ms);
  follower_->Stop();
  std::unique_lock lock(mu_);
  EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return ended_; }));
  EXPECT_FALSE(follower_->Next());
}

}  // namespace
}  // namespace agent::sys
