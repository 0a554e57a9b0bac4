#include "toolkits/sys/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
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

namespace agent::sys {

// Shared by the handle, the drain task and the timed wait. The child's end is
// seen without reaping it, so its pid (and with it its process group) stays
// reserved for a kill; it is reaped once its output has been drained.
struct Command::State {
  std::string path;
  pid_t pid = -1;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out;
  std::string err;
  bool exited = false;  // the child has ended, not yet reaped
  std::optional<Error> exitError;
  bool drained = false;  // output complete and child reaped
  std::optional<std::chrono::steady_clock::time_point> killedAt;
};

namespace {

using std::chrono::steady_clock;

// Output is read at most this long after the child ended or was killed: a
// process it left behind (a daemon, say) may hold the pipes open for good.
constexpr auto kDrainAfterEnd = std::chrono::seconds(1);

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The error of an ended child, worded as operators know it from shells.
std::optional<Error> ExitError(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", info.si_status));
  }
  // sigdescr_np: strsignal's text without its shared buffer.
  const char* description = sigdescr_np(info.si_status);
  if (description == nullptr) return Error(fmt::format("signal: unknown signal {}", info.si_status));
  return Error("signal: " + LowerFirst(description));
}

// Records the child's end without reaping it; false while it still runs
// (only when not `block`ing).
bool NoteExit(Command::State& state, bool block) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return false;
  const int waitErrno = errno;
  std::lock_guard lock(state.mu);
  state.exitError = rc == 0 ? ExitError(info) : std::optional<Error>(ErrnoError("wait", waitErrno));
  state.exited = true;
  state.cv.notify_all();
  return true;
}

// Reads both pipes while the child runs and until they close, but no longer
// than kDrainAfterEnd past the child's end; then reaps the child. A pidfd
// tells of the end without a timer; kernels without one are asked every 100 ms.
void Drain(const std::shared_ptr<Command::State>& state, int outFd, int errFd) {
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0));
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
  int pipesOpen = (outFd >= 0) + (errFd >= 0);
  std::optional<steady_clock::time_point> endedAt;
  char buf[65536];
  while (pipesOpen > 0) {
    int timeout = pidFd >= 0 ? -1 : 100;
    if (endedAt) {
      const auto left = *endedAt + kDrainAfterEnd - steady_clock::now();
      if (left <= steady_clock::duration::zero()) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    if (!endedAt && (pidFd < 0 || fds[2].revents != 0) && NoteExit(*state, false)) {
      endedAt = steady_clock::now();
      if (pidFd >= 0) ::close(std::exchange(pidFd, -1));
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(std::exchange(fds[i].fd, -1));
        --pipesOpen;
        continue;
      }
      std::lock_guard lock(state->mu);
      (i == 0 ? state->out : state->err).append(buf, static_cast<size_t>(n));
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  if (!endedAt) NoteExit(*state, true);
  while (::waitpid(state->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(state->mu);
  state->drained = true;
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
  // A kill that failed leaves the child running: give up on the rest then.
  state.cv.wait(lock, [&] { return state.drained || state.killedAt.has_value(); });
  if (!state.drained) state.cv.wait_until(lock, *state.killedAt + 2 * kDrainAfterEnd, [&] { return state.drained; });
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
  // Nothing of the agent beyond the standard streams: descriptors that
  // libraries open without close-on-exec (the ZooKeeper client's socket,
  // say) would otherwise live on in the child and in whatever it leaves
  // behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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
  if (state.cv.wait_for(lock, limit, [&] { return state.exited; })) return {state.exitError, false};
  // The child is reaped only after `exited` is set, so its pid still names
  // its process group here, while the lock is held.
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

}  // namespace agent::sys
