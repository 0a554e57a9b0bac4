// Tests that need addresses of their own (the bare-metal 192.168.101.1, or
// several loopback peers against it): the test program runs the current test
// again under `unshare -rn`, in a network namespace of its own with its
// loopback interface up, and the inner run does the checks. The host's own
// network is never touched.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace agent::testing_ {

inline constexpr char kInsideNamespaceVariable[] = "AGENT_TEST_NETNS";

// Whether this run is the inner one.
inline bool InsideNamespace() { return std::getenv(kInsideNamespaceVariable) != nullptr; }

inline bool NamespacesAvailable() { return std::system("unshare -rn true >/dev/null 2>&1") == 0; }

// Runs the current test again inside a new network namespace, with `address`
// (when not empty) on its loopback interface; the inner run's exit status.
// Its output is printed when it fails.
inline int RunInsideNamespace(const std::string& address) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string setup = "ip link set lo up";
  if (!address.empty()) setup += fmt::format(" && ip addr add {}/32 dev lo", address);
  const std::string command =
      fmt::format("unshare -rn sh -c '{} && {}=1 exec {} --gtest_filter={}.{}' 2>&1", setup, kInsideNamespaceVariable,
                  std::filesystem::read_symlink("/proc/self/exe").string(), test->test_suite_name(), test->name());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string output;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) std::fprintf(stderr, "inside the namespace:\n%s\n", output.c_str());
  return code;
}

}  // namespace agent::testing_
