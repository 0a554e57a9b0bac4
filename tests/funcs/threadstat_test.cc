/*
 * Tests the number of threads on a host and its share of pid_max. ProcTree lays out a small proc
 * root in the temporary directory, and its Roots() points the functions under test there instead
 * of at the real one. Each test shapes the tree first and collects afterwards; the last one reads
 * the running host.
 */
#include "funcs/threadstat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/log_capture.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A small /proc tree: processes with their task directories and a pid_max file.
class ProcTree {
 public:
  // The process id keeps test programs running side by side apart. Trees within one program share
  // the path, so two must not live at once: a second would wipe the first.
  ProcTree() : root_(std::filesystem::temp_directory_path() / ("threadstat_test." + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "sys/kernel");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // anything reads it. With a limit of 200, one thread weighs 0.5 percent.
    std::ofstream(root_ / "sys/kernel/pid_max") << "200\n";
  }
  ~ProcTree() { std::filesystem::remove_all(root_); }

  void Process(const std::string& pid, const std::vector<std::string>& tasks) {
    std::filesystem::create_directories(root_ / pid / "task");
    for (const auto& task : tasks) std::filesystem::create_directories(root_ / pid / "task" / task);
  }
  void Make(const std::string& path) { std::filesystem::create_directories(root_ / path); }
  void SetPidMax(const std::string& text) { std::ofstream(root_ / "sys/kernel/pid_max") << text; }

  // Ends in a slash for appending relative paths; Roots() passes the directory without one.
  std::string Root() const { return root_.string() + "/"; }
  sys::HostRoots Roots() const { return {.proc = root_.string()}; }

 private:
  std::filesystem::path root_;
};

TEST(ProcessPercentThread, CountsTheTasksOfEveryProcess) {
  ProcTree proc;
  proc.Process("1", {"1"});
  proc.Process("42", {"42", "43", "44"});
  proc.Process("7", {"7", "not-a-thread"});
  proc.Make("self/task/99");  // not a numbered entry
  proc.Make("acpi");

  auto process = ProcessPercentThread(proc.Roots());
  ASSERT_TRUE(process) << process.error().text();
  // Process 1 gives 1, 42 gives 3 and 7 gives 1, its non-numeric entry being skipped.
  EXPECT_EQ(process->Count, 5);
  EXPECT_EQ(process->UsedPercent, 2.5);  // 5 × 100 / 200

  auto values = ProcessPercent(proc.Roots());
  ASSERT_TRUE(values);
  std::vector<std::string> got;
  for (const auto& v : *values)
    got.push_back(fmt::format("{} {} [{}] {}", v.metric(), v.metrictype(), v.tags(), v.value()));
  EXPECT_THAT(got, ElementsAre("sys.host.process.count.percent gauge [] 2.5", "sys.host.process.count gauge [] 5"));
}

TEST(ProcessPercentThread, AProcessWithoutTaskListingFailsTheCollection) {
  ProcTree proc;
  proc.Process("1", {"1"});
  proc.Make("77");  // ended between the two listings: no task directory
  testing_::LogCapture capture;
  // One missing listing fails the whole collection; the thread of process 1 is not reported as a
  // partial count.
  EXPECT_FALSE(ProcessPercent(proc.Roots()).has_value());
  const std::string taskDir = proc.Root() + "77/task";
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][sys][ProcessPercentThread] read file " + taskDir + " error\n"));
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR][funcs][ProcessPercent] get process percent failed: open " + taskDir +
                                        ": No such file or directory\n"));
}

TEST(ProcessPercentThread, UnreadablePidMax) {
  ProcTree proc;
  proc.Process("1", {"1"});
  // The constructor wrote this file, so it has to be removed to reach the open error.
  std::filesystem::remove(proc.Root() + "sys/kernel/pid_max");
  EXPECT_EQ(testing_::ErrorText(ProcessPercentThread(proc.Roots())),
            "open " + proc.Root() + "sys/kernel/pid_max: No such file or directory");
  // Creates the file again. The error quotes the text without its newline, so the line end is cut
  // before the number is parsed.
  proc.SetPidMax("many\n");
  EXPECT_EQ(testing_::ErrorText(ProcessPercentThread(proc.Roots())), "parsing \"many\": invalid syntax");
}

TEST(ProcessPercentThread, ReadsThisHost) {
  // Processes end all the time on a busy host; one of a few passes succeeds.
  Result<Process> process = Fail("not run");
  // The initial failure lets the first pass run, and the loop stops at the first success. After
  // five failures the last error is the one printed.
  for (int attempt = 0; attempt < 5 && !process; ++attempt) process = ProcessPercentThread();
  ASSERT_TRUE(process) << process.error().text();
  // This test's own process has at least one thread.
  EXPECT_GE(process->Count, 1);
  EXPECT_GT(process->UsedPercent, 0);
}

}  // namespace
}  // namespace agent::funcs
