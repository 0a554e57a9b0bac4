// Runs the agent binary as a child process with its standard output and error
// captured, for tests of the whole program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent::testing_ {

class AgentProcess {
 public:
  // Starts AGENT_BINARY (or `program`) with `args` in `workDir`. The
  // environment is the test's own, with `env` set over it (nullopt unsets).
  AgentProcess(const std::vector<std::string>& args, const std::string& workDir,
               const std::map<std::string, std::optional<std::string>>& env = {},
               const std::string& program = AGENT_BINARY);
  ~AgentProcess();  // kills the process by its id if it still runs

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Reads output until `text` is on standard output, the output ends or the time is up.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  // The same for standard error.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  // Reads output for `time`: a pause that keeps the agent from blocking on a full pipe.
  void ReadFor(std::chrono::milliseconds time);

  // Reads the output to its end and reaps the process: its exit status, the
  // signal number negated when a signal ended it, nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void Signal(int signal);
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool ReadUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs the agent to its end: exit status and output.
struct RunResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};
RunResult RunAgent(const std::vector<std::string>& args, const std::string& workDir,
                   const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace agent::testing_
