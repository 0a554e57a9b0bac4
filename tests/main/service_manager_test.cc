/*
 * Tests how the agent reports to a service manager and reads its watchdog setting, both driven by
 * environment variables. Each test sets the variables, then calls Notify, NotifyReady or
 * WatchdogTimeout, with a NotifySocket standing in for the manager where a message should arrive.
 * The environment is shared by the whole process, so the fixture clears it around each test, and
 * these tests must not run in parallel threads.
 */
#include "main/service_manager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/notify_socket.h"

namespace agent::main_ {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_::NotifySocket;

// Each case starts and ends outside any service manager.
class ServiceManagerTest : public testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // Unsets rather than empties: an empty NOTIFY_SOCKET makes Notify return -EAFNOSUPPORT, an unset
  // one 0.
  static void Clear() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  }
};

TEST_F(ServiceManagerTest, NotifySendsOneDatagramToAPathOrAnAbstractName) {
  const std::string names[] = {(std::filesystem::current_path() / "notify").string(),
                               "@agent-notify-test." + std::to_string(::getpid())};
  for (const auto& name : names) {
    // The listener has to exist before the first Notify; a path where nobody listens gives
    // -ENOENT.
    NotifySocket manager(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    // Both messages are sent before either is read, so the reads below also show that they stay
    // separate and in order.
    EXPECT_EQ(Notify("READY=1"), 1) << name;
    EXPECT_EQ(Notify("WATCHDOG=1"), 1) << name;
    EXPECT_EQ(manager.Receive(5s), "READY=1") << name;
    EXPECT_EQ(manager.Receive(5s), "WATCHDOG=1") << name;
  }
}

TEST_F(ServiceManagerTest, NotifyOutsideAServiceManagerOrToABadSocket) {
  EXPECT_EQ(Notify("READY=1"), 0);  // unset: nothing to tell
  // Failures come back as negative errno values. The long path, 201 characters, does not fit the
  // 108 bytes Linux has for a socket path. An abstract name has no file, so a missing listener is
  // a refused connection and not -ENOENT.
  const struct {
    std::string name;
    int result;
  } cases[] = {
      {"", -EAFNOSUPPORT},
      {"notify", -EAFNOSUPPORT},  // neither a path nor an abstract name
      {"/" + std::string(200, 'x'), -EINVAL},
      {(std::filesystem::current_path() / "nobody-listens").string(), -ENOENT},
      {"@agent-notify-test.nobody-listens." + std::to_string(::getpid()), -ECONNREFUSED},
  };
  for (const auto& c : cases) {
    ::setenv("NOTIFY_SOCKET", c.name.c_str(), 1);
    EXPECT_EQ(Notify("READY=1"), c.result) << c.name;
  }
}

// Zero stands for no watchdog, and malformed values give it too instead of an error. Without
// WATCHDOG_PID the timeout applies to whichever process reads it.
TEST_F(ServiceManagerTest, WatchdogTimeoutIsOursOnlyWhenSetForThisProcess) {
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* usec;  // nullptr: unset
    std::string pid;   // "": unset
    std::chrono::microseconds timeout;
  } cases[] = {
      {nullptr, "", 0us},
      {"200000", "", 200000us},
      {"200000", self, 200000us},
      {"200000", std::to_string(::getppid()), 0us},  // inherited from the parent
      {"200000", "1x", 0us},
      {"0", "", 0us},
      {"18446744073709551615", "", 0us},  // infinity
      {"-5", "", 0us},
      {"60s", "", 0us},
      {"", "", 0us},
  };
  for (const auto& c : cases) {
    // The rows share one environment, so each must unset what it leaves out; otherwise the "1x"
    // pid would still be there for the "0" row.
    if (c.usec != nullptr) ::setenv("WATCHDOG_USEC", c.usec, 1);
    else ::unsetenv("WATCHDOG_USEC");
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    else ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(WatchdogTimeout(), c.timeout) << (c.usec ? c.usec : "(unset)") << " pid " << c.pid;
  }
}

TEST_F(ServiceManagerTest, NotifyReadyReportsReadinessOrLogsWhyItCouldNot) {
  testing_::LogCapture log;
  NotifySocket manager((std::filesystem::current_path() / "notify").string());
  ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  NotifyReady();
  EXPECT_EQ(manager.Receive(5s), "READY=1");
  EXPECT_THAT(log.Text(), testing::Not(HasSubstr("NotifyReady")));  // no watchdog asked for

  ::setenv("NOTIFY_SOCKET", "notify", 1);
  // The listener from above is still bound to "notify" in the current directory, yet the relative
  // name is refused for its form. This half comes last because the log would otherwise already
  // hold the NotifyReady line that the earlier check rules out.
  NotifyReady();
  EXPECT_THAT(log.Text(), HasSubstr("[main][NotifyReady] notify the service manager failed: " +
                                    std::string(std::strerror(EAFNOSUPPORT))));
}

}  // namespace
}  // namespace agent::main_
