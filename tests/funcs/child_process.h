// Processes started by the process-collector tests: a program run under a
// name of the test's choosing (a symbolic link to it), killed by its process
// id when the test ends.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "toolkits/sys/process.h"

namespace agent::testing_ {

class ChildProcess {
 public:
  // Runs `program` as `path` (a link to it created here) with `args`, and
  // waits until /proc shows the new command line.
  ChildProcess(const std::filesystem::path& path, const std::string& program, std::vector<std::string> args) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::remove(path);
    std::filesystem::create_symlink(program, path);
    std::vector<std::string> argv = {path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, pointers.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + path.string());
    }
    for (int i = 0; i < 500; ++i) {
      auto cmdline = sys::Cmdline(pid_);
      if (cmdline && !cmdline->empty() && cmdline->front() == path.string()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    throw std::runtime_error("no exec of " + path.string());
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Kill(); }

  pid_t Pid() const { return pid_; }

  // Kills and reaps the child: its /proc entry is gone afterwards.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace agent::testing_
