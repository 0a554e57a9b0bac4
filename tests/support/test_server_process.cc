/*
 * Starts a tool as a child process and lets a test work with it through files in a private
 * temporary directory. Control data goes in by replacing one file; results come back by rereading
 * the record file and the captured output, so waiting here means polling. The constructor returns
 * only once a port is known, and otherwise cleans up and throws. reaped_ guards pid_: once waitpid
 * has collected the child, that number may belong to another process and must not be signalled.
 */
#include "support/test_server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace agent::testing_ {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Checks `done` every 10 ms until it holds or the time is up.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // `done` runs before the clock is looked at, so a zero timeout still gives one check, and the
  // last sleep is followed by a check too.
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

constexpr char kListening[] = "listening 127.0.0.1:";

}  // namespace

TestServerProcess::TestServerProcess(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "test_server.XXXXXX").string();
  if (::mkdtemp(dirTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dirTemplate;

  std::vector<std::string> argv = {AGENT_TEST_SERVER, "--record", recordPath(), "--control", controlPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers refer to the text inside argv, so argv must stay unchanged until the spawn. The
  // list has to end in a null pointer.
  std::vector<char*> pointers;
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int rc = posix_spawn(&pid_, AGENT_TEST_SERVER, &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. A constructor that throws gets no destructor
  // call, so the directory is removed here.
  if (rc != 0) {
    std::filesystem::remove_all(dir_);
    throw std::runtime_error(std::string("posix_spawn " AGENT_TEST_SERVER ": ") + std::strerror(rc));
  }

  // The first line names the port; an early exit or the deadline ends the wait.
  bool exited = false;
  PollUntil(
      [&] {
        const std::string out = Output();
        const size_t at = out.find(kListening);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
          port_ = std::atoi(out.c_str() + at + std::strlen(kListening));
          return true;
        }
        // A successful waitpid collects the child, which can happen only once, so the fact is kept
        // for reaped_ below.
        exited = ::waitpid(pid_, &status_, WNOHANG) == pid_;
        return exited;
      },
      timeout);
  if (port_ == 0) {
    reaped_ = exited;
    // The error text is read before the directory goes. Stop() then ends a child that is merely
    // late, and does nothing for one already collected.
    const std::string why = "test_server did not start: " + ErrorOutput();
    Stop();
    std::filesystem::remove_all(dir_);
    throw std::runtime_error(why);
  }
}

TestServerProcess::~TestServerProcess() {
  Stop();
  std::filesystem::remove_all(dir_);
}

void TestServerProcess::SetControl(const nlohmann::json& control) const {
  const std::string aside = controlPath() + ".new";
  // The temporary stream closes at the end of this statement, so the text is complete before the
  // rename puts it in place.
  std::ofstream(aside) << control.dump();
  std::filesystem::rename(aside, controlPath());
}

std::vector<nlohmann::json> TestServerProcess::Records(const std::string& method) const {
  std::vector<nlohmann::json> records;
  std::istringstream text(ReadFile(recordPath()));
  std::string line;
  // A last line without its line end is still being written: left out.
  while (std::getline(text, line) && !text.eof()) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (method.empty() || record.value("method", "") == method) records.push_back(std::move(record));
  }
  return records;
}

std::vector<nlohmann::json> TestServerProcess::WaitForRecords(const std::string& method, size_t count,
                                                              std::chrono::milliseconds timeout) const {
  std::vector<nlohmann::json> records;
  PollUntil(
      [&] {
        // Each poll rereads the whole file and replaces the earlier result, so after a timeout the
        // latest reading is returned.
        records = Records(method);
        return records.size() >= count;
      },
      timeout);
  return records;
}

std::string TestServerProcess::Output() const { return ReadFile(dir_ + "/stdout"); }

std::string TestServerProcess::ErrorOutput() const { return ReadFile(dir_ + "/stderr"); }

bool TestServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return PollUntil([&] { return Output().find(text) != std::string::npos; }, timeout);
}

void TestServerProcess::Signal(int signal) const {
  if (!reaped_) ::kill(pid_, signal);
}

int TestServerProcess::Stop() {
  if (reaped_) return status_;
  ::kill(pid_, SIGCONT);  // a stopped tool could not act on SIGTERM
  ::kill(pid_, SIGTERM);
  int status = 0;
  const bool ended = PollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  reaped_ = true;
  // Exit code 3 gives 3; death by SIGKILL gives -9.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return status_;
}

}  // namespace agent::testing_
