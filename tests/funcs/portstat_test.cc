/*
 * Checks that PortMetrics turns a socket count per port into an alive value of 1 or 0. Most cases
 * script the shell command's outcome through a fake runner and compare the values, the commands
 * run and the log. The last test runs real commands against a loopback port, using the
 * process-wide list of watched ports, which it has to clear again.
 */
#include "funcs/portstat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/loopback_port.h"
#include "toolkits/fake_commands.h"

namespace agent::funcs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_::FakeCommands;
using testing_::Printed;

// The text must equal the command PortMetrics builds, character for character, as the tests
// compare it with what was run. The colon and the closing $ in the pattern anchor the port, so 22
// matches neither :8022 nor :2200.
std::string portCommand(uint32_t port) {
  return "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
}

std::vector<std::string> describe(const std::vector<MetricValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    out.push_back(fmt::format("{} {} [{}] {}", v.metric(), v.metrictype(), v.tags(), v.value()));
  return out;
}

TEST(PortMetrics, OneValuePerPortFromTheSocketCount) {
  testing_::LogCapture capture;
  // The value says whether there is a socket, not how many: a count of 2 still gives 1. The
  // timed-out output has leading spaces, which must not stop the 1 from being read.
  FakeCommands commands({
      {portCommand(22), Printed("2\n")},
      {portCommand(8080), Printed("0\n")},
      {portCommand(9000), Printed("garbage\n")},         // not a number: 0
      {portCommand(9001), testing_::TimedOut("  1\n")},  // killed, but it had counted
  });
  EXPECT_THAT(describe(PortMetrics({22, 8080, 9000, 9001}, commands.Runner())),
              ElementsAre("sys.host.port.alive gauge [port=22] 1", "sys.host.port.alive gauge [port=8080] 0",
                          "sys.host.port.alive gauge [port=9000] 0", "sys.host.port.alive gauge [port=9001] 1"));
  EXPECT_THAT(capture.Text(),
              HasSubstr("[ERROR][sys][PortMetrics] exec cmd:" + portCommand(9001) + " timeout, killed\n"));
}

TEST(PortMetrics, AFailedCommandEndsTheWalkWithTheValuesSoFar) {
  testing_::LogCapture capture;
  // Port 24 has a good answer ready, so its absence below can only come from the walk ending at
  // 23.
  FakeCommands commands({
      {portCommand(22), Printed("1\n")},
      {portCommand(23), testing_::Failed("exit status 1")},
      {portCommand(24), Printed("1\n")},
  });
  EXPECT_THAT(describe(PortMetrics({22, 23, 24}, commands.Runner())),
              ElementsAre("sys.host.port.alive gauge [port=22] 1"));
  EXPECT_THAT(commands.Ran(), ElementsAre(portCommand(22), portCommand(23)));
  EXPECT_THAT(capture.Text(),
              HasSubstr("[ERROR][sys][PortMetrics] exec cmd:" + portCommand(23) + " failed, error:exit status 1\n"));

  FakeCommands none;
  EXPECT_THAT(PortMetrics({}, none.Runner()), IsEmpty());
  EXPECT_THAT(none.Ran(), IsEmpty());
}

TEST(PortMetrics, ListeningPortIsAliveAndAFreePortIsNot) {
  testing_::LoopbackPort listening(/*listening=*/true);
  const uint32_t freePort = static_cast<uint32_t>(testing_::FreeLoopbackPort());
  watched::SetPorts({static_cast<uint32_t>(listening.port()), freePort});
  auto values = PortMetrics();
  // Cleared before the assertion, since a fatal failure there would leave the test with these
  // ports still watched.
  watched::SetPorts({});
  ASSERT_TRUE(values);
  EXPECT_THAT(describe(*values), ElementsAre(fmt::format("sys.host.port.alive gauge [port={}] 1", listening.port()),
                                             fmt::format("sys.host.port.alive gauge [port={}] 0", freePort)));

  auto none = PortMetrics();  // no watched ports: an empty list, not a failure
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

}  // namespace
}  // namespace agent::funcs
