// Runs the test server tool (tools/test_server) as a child process. Each
// instance has its own temporary directory holding the record file, the
// control file and the tool's captured output.
//
//   TestServerProcess server({"--invalid", "2"});
//   ... point a client at server.address() ...
//   server.SetControl({{"fail", {"Update"}}});
//   auto updates = server.WaitForRecords("Update", 1, 5s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent::testing_ {

class TestServerProcess {
 public:
  // Starts the tool with `args` and with --record and --control in its
  // directory, and waits for the "listening 127.0.0.1:<port>" line. Throws
  // std::runtime_error (with the tool's standard error) when it does not come.
  explicit TestServerProcess(const std::vector<std::string>& args = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~TestServerProcess();  // stops the tool and removes the directory

  TestServerProcess(const TestServerProcess&) = delete;
  TestServerProcess& operator=(const TestServerProcess&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }
  std::string recordPath() const { return dir_ + "/record.jsonl"; }
  std::string controlPath() const { return dir_ + "/control.json"; }

  // Replaces the control file in one step; the next call sees it.
  void SetControl(const nlohmann::json& control) const;

  // The record file's complete lines, parsed; only those of `method` unless empty.
  std::vector<nlohmann::json> Records(const std::string& method = "") const;

  // Waits until Records(method) holds at least `count` lines and returns them
  // (fewer when the time is up).
  std::vector<nlohmann::json> WaitForRecords(const std::string& method, size_t count,
                                             std::chrono::milliseconds timeout) const;

  // The tool's standard output so far, and a wait for a text on it.
  std::string Output() const;
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  // Sends a signal to the tool (SIGSTOP and SIGCONT for fault tests).
  void Signal(int signal) const;

  // SIGTERM by pid, then waits for the exit (SIGKILL after 5 seconds). The exit
  // status, or the signal number negated; later calls return the same.
  int Stop();

 private:
  std::string ErrorOutput() const;

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace agent::testing_
