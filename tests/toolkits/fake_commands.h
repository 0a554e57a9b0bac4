// A command runner for the readers' tests: answers each command text from a
// table and records what was run. A command missing from the table fails.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "toolkits/sys/shell.h"

namespace agent::testing_ {

class FakeCommands {
 public:
  explicit FakeCommands(std::map<std::string, sys::CommandOutput> answers = {})
      : state_(std::make_shared<State>(State{std::move(answers), {}})) {}

  sys::CommandRunner Runner() const {
    return [state = state_](const std::string& command, std::chrono::milliseconds) {
      state->ran.push_back(command);
      auto it = state->answers.find(command);
      if (it == state->answers.end()) return sys::CommandOutput{"", Error("unexpected command"), false};
      return it->second;
    };
  }

  // The commands run so far, in order.
  const std::vector<std::string>& Ran() const { return state_->ran; }

 private:
  struct State {
    std::map<std::string, sys::CommandOutput> answers;
    std::vector<std::string> ran;
  };
  std::shared_ptr<State> state_;
};

// An answer: what the command printed, with an error or a time-out.
inline sys::CommandOutput Printed(std::string output) { return {std::move(output), std::nullopt, false}; }
inline sys::CommandOutput Failed(std::string error) { return {"", Error(std::move(error)), false}; }
inline sys::CommandOutput TimedOut(std::string partial) { return {std::move(partial), std::nullopt, true}; }

}  // namespace agent::testing_
