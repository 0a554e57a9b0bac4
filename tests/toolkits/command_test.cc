#include "toolkits/sys/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace agent::sys {
namespace {

using namespace std::chrono_literals;

bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(CommandTest, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    std::string script;
    std::string out, err, error;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", ""},
      {"printf partial; exit 3", "partial", "", "exit status 3"},
      {"kill -TERM $$", "", "", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto command = Command::Start({"sh", {"-c", c.script}});
    ASSERT_TRUE(command.has_value()) << command.error().text();
    const CmdOutcome outcome = CmdRunWithTimeout(*command, 10s, 1);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.error ? outcome.error->text() : "", c.error);
    EXPECT_EQ(command->Stdout(), c.out);
    EXPECT_EQ(command->Stderr(), c.err);
  }
}

TEST(CommandTest, AProgramThatCannotStartIsAnError) {
  auto command = Command::Start({"/nonexistent/plugin.sh", {}});
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().text(), "fork/exec /nonexistent/plugin.sh: No such file or directory");
}

// The child's children are in its process group and die with it; the
// output written before the limit stays readable.
TEST(CommandTest, TheLimitKillsTheWholeGroup) {
  auto command = Command::Start({"sh", {"-c", "sleep 100 & echo $!; sleep 100"}});
  ASSERT_TRUE(command.has_value());
  const auto started = std::chrono::steady_clock::now();
  const CmdOutcome outcome = CmdRunWithTimeout(*command, 300ms, 7);
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_FALSE(outcome.error.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const std::string out = command->Stdout();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(ProcessGone(std::stoi(out)));
  EXPECT_TRUE(ProcessGone(command->Pid()));
}

// A daemon that leaves the group keeps the pipes open: the command still
// ends when its own process ends, and its output is complete soon after.
TEST(CommandTest, ADaemonLeftBehindDoesNotHoldTheWait) {
  auto command = Command::Start({"sh", {"-c", "setsid sleep 30 & echo $!"}});
  ASSERT_TRUE(command.has_value());
  const auto started = std::chrono::steady_clock::now();
  const CmdOutcome outcome = CmdRunWithTimeout(*command, 10s, 3);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_FALSE(outcome.error.has_value());
  const std::string out = command->Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(out.empty());
  ::kill(std::stoi(out), SIGKILL);
  EXPECT_TRUE(ProcessGone(command->Pid()));  // reaped, not left a zombie
}

// Far more than a pipe holds, on both streams at once: the child never
// blocks on a full pipe.
TEST(CommandTest, AChattyChildNeverBlocks) {
  const std::string script = "head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2";
  auto command = Command::Start({"sh", {"-c", script}});
  ASSERT_TRUE(command.has_value());
  const CmdOutcome outcome = CmdRunWithTimeout(*command, 30s, 2);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_FALSE(outcome.error.has_value());
  EXPECT_EQ(command->Stdout().size(), 4000000u);
  EXPECT_EQ(command->Stderr().size(), 4000000u);
}

TEST(CommandTest, RunShellKeepsPartialOutputAndDropsStderr) {
  const ShellResult done = RunShell("echo hello; echo noise >&2", 10s);
  EXPECT_EQ(done.output, "hello\n");
  EXPECT_FALSE(done.outcome.error.has_value());

  const ShellResult cut = RunShell("echo partial; sleep 100", 300ms);
  EXPECT_TRUE(cut.outcome.timedOut);
  EXPECT_EQ(cut.output, "partial\n");
}

// The agent blocks its stop signals; a child must start with none blocked.
TEST(CommandTest, TheChildStartsWithNoSignalBlocked) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  const ShellResult result = RunShell("grep SigBlk /proc/self/status", 10s);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(result.output, "SigBlk:\t0000000000000000\n");
}

// Descriptors that a library opened without close-on-exec (the ZooKeeper
// client's socket, a plain file) reach neither the child nor its children.
TEST(CommandTest, TheChildAndItsChildrenHoldOnlyTheStandardStreams) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(socket, 3);
  ASSERT_GE(file, 3);
  // $$ is the shell run as the child, then the shell that child starts.
  const ShellResult result = RunShell("ls /proc/$$/fd; sh -c 'ls /proc/$$/fd'", 10s);
  ::close(socket);
  ::close(file);
  EXPECT_FALSE(result.outcome.error.has_value());
  EXPECT_EQ(result.output, "0\n1\n2\n0\n1\n2\n");
}

}  // namespace
}  // namespace agent::sys
