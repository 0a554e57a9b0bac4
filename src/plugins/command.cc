#include "plugins/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/random.h"
#include "common/task.h"
#include "talvern/log/log.h"

extern char** environ;

namespace agent::plugins {

// Shared by the handle, the drain task and the timed wait. The drain task
// reads both pipes to their end and then reaps the child, so the child's pid
// (and with it its process group) stays reserved until the group is gone.
struct Command::State {
  std::string path;
  pid_t pid = -1;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out;
  std::string err;
  bool done = false;  // pipes closed and child reaped
  int status = 0;     // waitpid status, valid once done
  int waitErrno = 0;  // errno of a failed waitpid
  std::optional<std::chrono::steady_clock::time_point> killedAt;
};

namespace {

using std::chrono::steady_clock;

// After a kill, output readers give up waiting for the pipes this long after
// the kill: a grandchild that left the process group may hold them open.
constexpr auto kDrainAfterKill = std::chrono::seconds(1);

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The error of a finished child, worded as operators know it from shells.
std::optional<Error> ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + LowerFirst(strsignal(WTERMSIG(status))));
  return Error(fmt::format("wait status {}", status));
}

void Drain(const std::shared_ptr<Command::State>& state, int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = errFd >= 0 ? 2 : 1;
  if (errFd < 0) fds[1].fd = -1;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(state->mu);
      (i == 0 ? state->out : state->err).append(buf, static_cast<size_t>(n));
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(state->pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  std::lock_guard lock(state->mu);
  state->status = status;
  state->waitErrno = reaped < 0 ? errno : 0;
  state->done = true;
  state->cv.notify_all();
}

// Closes the descriptors it holds unless released.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Release(int end) { return std::exchange(fds[end], -1); }
};

std::string WaitForOutput(const Command::State& state, std::string Command::State::*stream) {
  std::unique_lock lock(state.mu);
  state.cv.wait(lock, [&] { return state.done || state.killedAt.has_value(); });
  if (!state.done) state.cv.wait_until(lock, *state.killedAt + kDrainAfterKill, [&] { return state.done; });
  return state.*stream;
}

}  // namespace

Command::Command(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<Command> Command::Start(CommandSpec spec) {
  Pipe out;
  Pipe err;
  // Close-on-exec, so that children started at the same time by other tasks
  // do not inherit these pipes and keep them open.
  if (::pipe2(out.fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));
  if (spec.captureStderr && ::pipe2(err.fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  if (spec.captureStderr) {
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  // A process group of its own, every signal at its default action and none
  // blocked: the agent blocks its stop signals and ignores SIGPIPE, and a
  // child must not inherit either.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(spec.program.data());
  for (std::string& arg : spec.args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(ErrnoError("fork/exec " + spec.program, rc));

  auto state = std::make_shared<State>();
  state->path = std::move(spec.program);
  state->pid = pid;
  ::close(out.Release(1));
  if (spec.captureStderr) ::close(err.Release(1));
  const int outFd = out.Release(0);
  const int errFd = spec.captureStderr ? err.Release(0) : -1;
  common::StartTask("cmd-drain", [state, outFd, errFd] { Drain(state, outFd, errFd); });
  return Command(std::move(state));
}

pid_t Command::Pid() const { return state_->pid; }

const std::string& Command::Path() const { return state_->path; }

std::string Command::Stdout() const { return WaitForOutput(*state_, &State::out); }

std::string Command::Stderr() const { return WaitForOutput(*state_, &State::err); }

CmdOutcome CmdRunWithTimeout(const Command& command, std::chrono::milliseconds limit, int64_t jobId) {
  Command::State& state = *command.state_;
  std::unique_lock lock(state.mu);
  if (state.cv.wait_for(lock, limit, [&] { return state.done; })) {
    if (state.waitErrno != 0) return {ErrnoError("wait", state.waitErrno), false};
    return {ExitError(state.status), false};
  }
  // The child is not reaped before its pipes close, so its pid still names
  // its process group here.
  log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:{} will be killed,jobid:{}", state.path, jobId);
  state.killedAt = steady_clock::now();
  state.cv.notify_all();
  if (::kill(-state.pid, SIGKILL) != 0) {
    const Error error = ErrnoError("kill", errno);
    log::ERRORF("[plugins][CmdRunWithTimeout] kill process:{} failed, error:{},jobid:{}", state.path, error, jobId);
    return {error, true};
  }
  return {std::nullopt, true};
}

ShellResult RunShell(const std::string& text, std::chrono::milliseconds limit) {
  auto command = Command::Start({"sh", {"-c", text}, false});
  if (!command) return {"", {command.error(), false}};
  ShellResult result;
  result.outcome = CmdRunWithTimeout(*command, limit, common::RandInt(1000));
  result.output = command->Stdout();
  return result;
}

}  // namespace agent::plugins
