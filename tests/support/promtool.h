// Runs "promtool check metrics" over an exposition page.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace agent::testing_ {

struct PromtoolVerdict {
  int status = -1;  // 0 valid, 3 lint problems only, 1 unreadable; -1 promtool did not run
  std::string output;
};

inline PromtoolVerdict PromtoolCheck(const std::string& page) {
  const std::string path = ::testing::TempDir() + "metrics_" + std::to_string(getpid()) + ".prom";
  std::ofstream(path) << page;
  PromtoolVerdict verdict;
  if (FILE* pipe = popen(("promtool check metrics < " + path + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) verdict.output.append(buf, n);
    const int status = pclose(pipe);
    if (WIFEXITED(status)) verdict.status = WEXITSTATUS(status);
  }
  std::remove(path.c_str());
  return verdict;
}

}  // namespace agent::testing_
