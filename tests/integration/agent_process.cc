/*
 * Starts a program with posix_spawn, its standard output and error on two pipes, and collects both
 * in memory. Every wait goes through ReadUntil, which reads both pipes, so a child can't stall on
 * the one that nobody is waiting for. A descriptor of -1 marks an output that has ended, and
 * reaped_ a child that has been waited for. RunAgent does the whole sequence of start, wait and
 * copy for runs that end by themselves.
 */
#include "integration/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace agent::testing_ {
namespace {

// Inherited entries named in the overrides are dropped first, then those with a value are added.
// So an override replaces the inherited value, and a name mapped to nullopt stays unset.
std::vector<std::string> Environment(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (!overrides.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : overrides) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers lead into the given strings, which must stay alive and unchanged until posix_spawn
// returns. The null pointer ends the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::string& workDir,
                           const std::map<std::string, std::optional<std::string>>& env, const std::string& program) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of other children, which would hold an output open after its
  // process has ended. The copies that dup2 makes on descriptors 1 and 2 lose the flag and stay
  // open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto environment = Environment(env);
  auto argvPointers = Pointers(argv);
  auto envPointers = Pointers(environment);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
  // The write ends are closed in the parent next; while it held them, no read would ever report
  // the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

AgentProcess::~AgentProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(outFd_);
  ::close(errFd_);
}

bool AgentProcess::ReadUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (outFd_ < 0 && errFd_ < 0) return false;  // both outputs have ended
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};  // poll skips a closed (negative) one
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also counts as an event; the read then returns 0 and the descriptor
      // is closed.
      if (fds[i].revents == 0) continue;
      int& fd = i == 0 ? outFd_ : errFd_;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;  // the end of this output
      }
    }
  }
  return true;
}

bool AgentProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return ReadUntil([&] { return out_.find(text) != std::string::npos; }, std::chrono::steady_clock::now() + timeout);
}

bool AgentProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return ReadUntil([&] { return err_.find(text) != std::string::npos; }, std::chrono::steady_clock::now() + timeout);
}

void AgentProcess::ReadFor(std::chrono::milliseconds time) {
  ReadUntil([] { return false; }, std::chrono::steady_clock::now() + time);
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Draining first lets a child with much output finish instead of blocking on a full pipe.
  ReadUntil([&] { return outFd_ < 0 && errFd_ < 0; }, deadline);
  while (!reaped_) {
    int status = 0;
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      reaped_ = true;
      // Exit status 2 gives 2, an end by SIGKILL gives -9.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached only when an earlier call has reaped the process: its status isn't kept.
  return std::nullopt;
}

void AgentProcess::Signal(int signal) { ::kill(pid_, signal); }

RunResult RunAgent(const std::vector<std::string>& args, const std::string& workDir,
                   const std::map<std::string, std::optional<std::string>>& env) {
  // If the default time runs out, the status is nullopt and the destructor kills the process on
  // return.
  AgentProcess process(args, workDir, env);
  RunResult result;
  result.status = process.Wait();
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace agent::testing_
