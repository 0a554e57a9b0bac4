/*
 * Exercises the file helpers against real files, pipes and /proc entries, including their limits
 * and error texts. Tests on the fixture get a directory of their own, fill it through Write and
 * hand the returned paths to the helpers; the pipe and trimming tests need no directory. Failures
 * come back as values, so the wording of system errors is compared too. ReadAll turns a reader's
 * whole run into a list of strings, which lets a table of inputs state its expected outcomes.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agent::common::file {
namespace {

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once out of each other's directories. Tests
    // in one process share the name, so TearDown must remove the tree before the next SetUp.
    dir_ = std::filesystem::temp_directory_path() / ("file_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before a caller reads it. An existing file is truncated.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(FileTest, WholeFileAndTrimmed) {
  auto path = Write("a", "  value\t\n");
  EXPECT_TRUE(IsExist(path));
  EXPECT_EQ(ToString(path).value(), "  value\t\n");
  EXPECT_EQ(ToTrimString(path).value(), "value");

  EXPECT_FALSE(IsExist((dir_ / "missing").string()));
  auto missing = ToString((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);
}

TEST_F(FileTest, PseudoFilesAreReadToTheEndWithinTheLimit) {
  // /proc files report a size of 0; the reader must not trust it.
  auto stat = ToString("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_FALSE(stat->empty());

  auto path = Write("big", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with 100 and fail with 99, rather than coming back cut
  // short.
  EXPECT_TRUE(ToString(path, 100));
  EXPECT_FALSE(ToString(path, 99));
}

// The iterator's own descriptor on /proc/self/fd is counted too. It adds the same one to each
// call, so counts can be compared with each other but are not exact.
size_t OpenDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST_F(FileTest, KeptOpenPseudoFilesAreReadAfreshThroughOneDescriptor) {
  auto ToStringKeptOpen = [](const std::string& path, size_t limit = kDefaultReadLimit) -> Result<std::string> {
    // Stale text longer than the names read below shows whether ReadKeptOpen replaces the string's
    // content; an append or a missing shrink would leave remains.
    std::string text = "left from an earlier read, longer than the next";
    if (auto read = ReadKeptOpen(path, text, limit); !read) return std::unexpected(read.error());
    return text;
  };
  char name[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, name), 0);
  // PR_SET_NAME renames the calling thread alone, so the path names this thread by its id. The
  // content then changes on demand without the file being replaced.
  const std::string comm = "/proc/self/task/" + std::to_string(::gettid()) + "/comm";

  ASSERT_EQ(::prctl(PR_SET_NAME, "kept-a"), 0);
  EXPECT_EQ(ToStringKeptOpen(comm).value(), "kept-a\n");
  // Counted after the first read, when the kept descriptor is already open, so the second read
  // must leave the number as it is.
  const size_t open = OpenDescriptors();
  ASSERT_EQ(::prctl(PR_SET_NAME, "kept-b"), 0);
  EXPECT_EQ(ToStringKeptOpen(comm).value(), "kept-b\n") << "the kept descriptor reads the file anew";
  EXPECT_EQ(OpenDescriptors(), open) << "the second read opens nothing";
  ::prctl(PR_SET_NAME, name);

  // Other files are opened on each read: a file replaced under its name is
  // the new one. Files larger than the first read's buffer come whole.
  auto path = Write("counters", std::string(100000, 'x'));
  EXPECT_EQ(ToStringKeptOpen(path).value().size(), 100000u);
  // The rename puts another inode under the same path. A kept descriptor would still read the old
  // 100000 bytes.
  std::filesystem::rename(Write("next", "replaced"), path);
  EXPECT_EQ(ToStringKeptOpen(path).value(), "replaced");
  EXPECT_TRUE(ToStringKeptOpen(path, 8));
  EXPECT_FALSE(ToStringKeptOpen(path, 7));
  EXPECT_FALSE(ToStringKeptOpen((dir_ / "missing").string()));

  // A sequence file of many pages, handed out about a page per read, comes
  // whole (its symbols do not change while the test runs).
  auto many = ToString("/proc/kallsyms");
  ASSERT_TRUE(many);
  ASSERT_GT(many->size(), 3u * 4096);
  auto kept = ToStringKeptOpen("/proc/kallsyms");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), many->size());
  EXPECT_EQ(ToStringKeptOpen("/proc/kallsyms").value(), *many) << "read again through the kept descriptor";
}

TEST_F(FileTest, ReaderReturnsWholeLinesOfAnyLength) {
  std::string longLine(200000, 'a');
  auto path = Write("lines", "one\r\n\n" + longLine + "\nlast");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  BufferedReader reader(fd, 16);  // tiny buffer: lines span many reads

  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line) {
      EXPECT_TRUE(IsEndOfFile(line.error()));
      break;
    }
    lines.push_back(*line);
  }
  ::close(fd);
  // The carriage return goes with the line feed, the empty line counts as a line rather than the
  // end, and the last line comes although no line feed closes it.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", longLine, "last"}));
}

// Every ReadLine outcome until the end: the line, or "<too long>", marked
// "(unterminated)" when the line ended the input without a line feed.
std::vector<std::string> ReadAll(const std::string& path, size_t bufferSize, size_t maxLine) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  BufferedReader reader(fd, bufferSize, maxLine);
  std::vector<std::string> outcomes;
  for (;;) {
    auto line = reader.ReadLine();
    if (!line && IsEndOfFile(line.error())) break;
    EXPECT_TRUE(line || IsLineTooLong(line.error())) << line.error().text();
    std::string outcome = line ? *line : "<too long>";
    if (line) {
      EXPECT_LE(line->size(), maxLine);
    }
    // Asked after each ReadLine, since the answer concerns the line just returned or skipped.
    if (reader.LastLineUnterminated()) outcome += " (unterminated)";
    outcomes.push_back(outcome);
  }
  ::close(fd);
  return outcomes;
}

TEST_F(FileTest, ReaderSkipsLinesPastItsBoundAndTellsAnUnterminatedLastLine) {
  const std::string longLine(100000, 'x');
  struct Case {
    std::string name;
    std::string text;
    size_t bufferSize;
    size_t maxLine;
    std::vector<std::string> outcomes;
  };
  // The bound counts the text without its line ending: with 5, "12345\r\n" passes although six
  // bytes precede the line feed, and "123456" does not. A line that is too long costs one outcome
  // however many reads it takes, and reading goes on at the next line.
  const Case cases[] = {
      {"at and past the bound", "12345\n123456\nok\n", 4, 5, {"12345", "<too long>", "ok"}},
      {"a line feed after the bound", "12345\r\n123456\r\n", 4, 5, {"12345", "<too long>"}},
      {"long line between good ones", "a\n" + longLine + "\nb", 4, 5, {"a", "<too long>", "b (unterminated)"}},
      {"long last line", "a\n" + longLine, 4, 5, {"a", "<too long> (unterminated)"}},
      {"long line within the buffer", "1234567\nab\n", 64, 5, {"<too long>", "ab"}},
      {"unterminated", "a\nb", 4, kUnboundedLine, {"a", "b (unterminated)"}},
      {"empty", "", 4, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(Write("bounded", c.text), c.bufferSize, c.maxLine), c.outcomes);
  }
}

TEST(WriteAllTest, ShortWritesContinueAndErrorsNameTheFile) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // Far more than the pipe holds: the writer gets short writes while the reader drains.
  const std::string data(1 << 20, 'x');
  std::string received;
  // The pipe must be drained while WriteAll runs; with no reader it would block once the pipe is
  // full.
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
  });
  const auto written = WriteAll(fds[1], data, "pipe");
  ::close(fds[1]);
  // The join relies on the write end being closed just before: read returns 0 only then, and that
  // ends the reader's loop.
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written) << written.error().text();
  EXPECT_EQ(received.size(), data.size());

  EXPECT_EQ(WriteAll(fds[1], "x", "closed.file").error().text(), "write closed.file: Bad file descriptor");
  EXPECT_EQ(WriteAll(fds[1], "x").error().text(), "write: Bad file descriptor");
  EXPECT_TRUE(WriteAll(fds[1], "")) << "nothing to write is no write";
}

TEST_F(FileTest, WriteFileReplacesTheContent) {
  // The old content is longer than the new, so a write without truncation would leave a tail.
  const std::string path = Write("record", "a much longer old content\n");
  ASSERT_TRUE(WriteFile(path, "new\n", 0600));
  EXPECT_EQ(ToString(path).value(), "new\n");

  const std::string fresh = (dir_ / "fresh").string();
  // The umask would take bits out of the requested mode; at 077, 0640 would become 0600. It is put
  // back before the assertion, which may leave the test early.
  const mode_t mask = ::umask(0);
  const auto created = WriteFile(fresh, "x", 0640);
  ::umask(mask);
  ASSERT_TRUE(created);
  EXPECT_EQ(std::filesystem::status(fresh).permissions(), std::filesystem::perms(0640));

  const std::string missing = (dir_ / "no" / "file").string();
  EXPECT_EQ(WriteFile(missing, "x", 0600).error().text(), "open " + missing + ": No such file or directory");
}

TEST_F(FileTest, DirectoryEntriesWithoutDotsInNameOrder) {
  Write("b", "");
  Write("a", "");
  std::filesystem::create_directory(dir_ / "c");
  EXPECT_EQ(ListDirectory(dir_.string()).value(), (std::vector<std::string>{"a", "b", "c"}));

  // The open directory serves the *at() calls of the callback.
  std::vector<std::string> directories;
  // The name is relative to the open directory, so fstatat needs no joined path.
  ASSERT_TRUE(ForEachEntry(dir_.string(), [&](int dirFd, const char* name) {
    struct stat info {};
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) directories.push_back(name);
  }));
  EXPECT_EQ(directories, std::vector<std::string>{"c"});

  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(ListDirectory(missing).error().text(), "open " + missing + ": No such file or directory");
}

TEST(TrimTest, WhiteSpaceOnly) {
  EXPECT_EQ(Trim(" \t\r\n"), "");
  EXPECT_EQ(Trim("a b"), "a b");
}

}  // namespace
}  // namespace agent::common::file
