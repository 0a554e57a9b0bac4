/*
 * Moves the process into a fresh temporary directory, or ends it with status 2 when that fails.
 */
#include "support/temp_workdir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace agent::testing_ {
namespace {

std::string& WorkDir() {
  static std::string dir;
  return dir;
}

}  // namespace

std::string EnterTempWorkDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent_test_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) {
    std::perror("temporary working directory");
    std::exit(2);
  }
  // This call also constructs the static string before the handler is registered, so it is still
  // alive when the handler runs.
  if (WorkDir().empty()) {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(WorkDir(), ignored);
    });
  }
  WorkDir() = pattern;
  return pattern;
}

}  // namespace agent::testing_
